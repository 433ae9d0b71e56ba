#include "agent/dialogue.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "agent/deadline.h"
#include "agent/options.h"
#include "agent/report.h"
#include "common/rendezvous.h"
#include "common/trusted_server.h"
#include "common/wire.h"

namespace device::agent {
namespace {

// One message going out, then one reply coming back.
char message[chunk_size];
char reply[chunk_size];
// For masking in what the exchanges note: it is never sent but at login.
std::string_view logged_in_password;

// Bounds the connection's next waits by what is left of the deadline; false
// when nothing is left (a time-out of 0 would be no bound at all).
bool bound_waits(int connection) {
  const int left = milliseconds_left();
  if (left == 0) return false;
  const timeval limit{static_cast<time_t>(left / 1000),
                      static_cast<suseconds_t>(left % 1000 * 1000)};
  if (setsockopt(connection, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) !=
          0 ||
      setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) !=
          0) {
    fail_errno("setsockopt");
  }
  return true;
}

}  // namespace

// The socket file at the device's path itself, never what a link there
// points to (fs.protected_symlinks is off on many machines, and /tmp is
// anyone's): see open_socket_file. Returns its descriptor.
int open_device_socket(const char* path) {
  socket_file_fault fault = socket_file_fault::none;
  const int fd = open_socket_file(path, &fault);
  if (fault == socket_file_fault::cannot_open) fail_errno("connect");
  if (fault == socket_file_fault::foreign_owner) {
    fail(untrusted_server_label, socket_file_fault_text(fault));
  }
  if (fault != socket_file_fault::none) {
    fail("connect", socket_file_fault_text(fault));
  }
  return fd;
}

// A full listen queue makes connect wait at most the send time-out.
int connect_to_device(const char* socket_path) {
  const int connection = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connection < 0) fail_errno("socket");
  if (!bound_waits(connection)) {
    fail("connect", "login_timeout was over before the device was reached");
  }
  const int path = open_device_socket(socket_path);
  if (connect_through(connection, path) != 0) {
    if (errno == EAGAIN) fail("connect", "the device's queue stayed full");
    fail_errno("connect");
  }
  close(path);
  const int reason = untrusted_server_reason(connection);
  if (reason != 0) {
    fail(untrusted_server_label, reason == EPERM
                                     ? "the device runs neither as root nor "
                                       "as this user"
                                     : std::strerror(reason));
  }
  return connection;
}

bool exchange(int connection, std::string_view keyword,
              std::string_view value) {
  const std::string_view name = first_bytes(keyword, keyword.size() - 1);
  const std::size_t size = keyword.size() + value.size() + 1;
  std::memcpy(message, keyword.data(), keyword.size());
  // An empty value (STATUS: has none) may have no data pointer at all.
  if (!value.empty()) {
    std::memcpy(message + keyword.size(), value.data(), value.size());
  }
  message[size - 1] = message_end;
  if (!bound_waits(connection)) {
    std::memset(message, 0, size);
    report(name, "login_timeout was over before it could be sent");
    return false;
  }
  const ssize_t sent = send(connection, message, size, MSG_NOSIGNAL);
  std::memset(message, 0, size);  // it may hold the password
  if (sent < 0) {
    report(name, std::strerror(errno));
    return false;
  }
  if (static_cast<std::size_t>(sent) != size) {
    report(name, "short write");
    return false;
  }
  const ssize_t count = read(connection, reply, sizeof reply);
  const int read_error = count < 0 ? errno : 0;
  const std::string_view answer(
      reply, count > 0 ? static_cast<std::size_t>(count) : 0);
  note_exchange(keyword, value, logged_in_password, answer);
  if (read_error == EAGAIN) {
    report(name,
           "no reply within login_timeout (the device is busy "
           "with another link, or stuck)");
    return false;
  }
  if (count < 0) {
    report(name, std::strerror(read_error));
    return false;
  }
  if (answer == reply_ok) return true;
  if (count == 0) {
    report(name, "the device closed the connection");
  } else if (answer == reply_invalid) {
    report(name, keyword == keyword_register || keyword == keyword_password
                     ? "refused (INVALID): wrong password?"
                     : "refused (INVALID)");
  } else {
    report(name, "unexpected reply");
  }
  return false;
}

bool log_in(int connection, std::string_view password) {
  logged_in_password = password;
  return exchange(connection, keyword_register, password) &&
         exchange(connection, keyword_password, password);
}

void log_out(int connection) { close(connection); }

}  // namespace device::agent
