#include "common/trusted_server.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "common/fatal.h"
#include "common/rendezvous.h"

namespace device {

const char* socket_file_fault_text(socket_file_fault fault) {
  switch (fault) {
    case socket_file_fault::symbolic_link:
      return "the device's path is a symbolic link, which is not followed";
    case socket_file_fault::not_a_socket:
      return "the device's path is no socket";
    case socket_file_fault::foreign_owner:
      return "the device's socket belongs neither to root nor to this user";
    case socket_file_fault::none:
    case socket_file_fault::cannot_open:
      break;
  }
  return "";
}

int open_socket_file(const char* path, socket_file_fault* fault) {
  const int fd = open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    *fault = socket_file_fault::cannot_open;
    return -1;
  }
  struct stat info {};
  if (fstat(fd, &info) != 0) {
    const int saved = errno;
    close(fd);
    errno = saved;
    *fault = socket_file_fault::cannot_open;
    return -1;
  }
  // O_PATH|O_NOFOLLOW opens a link itself rather than failing.
  *fault = S_ISLNK(info.st_mode)     ? socket_file_fault::symbolic_link
           : !S_ISSOCK(info.st_mode) ? socket_file_fault::not_a_socket
           : info.st_uid != 0 && info.st_uid != geteuid()
               ? socket_file_fault::foreign_owner
               : socket_file_fault::none;
  if (*fault == socket_file_fault::none) return fd;
  close(fd);
  return -1;
}

int connect_through(int connection, int socket_file) {
  sockaddr_un address{};
  const socklen_t length = fill_descriptor_address(&address, socket_file);
  return connect(connection, reinterpret_cast<const sockaddr*>(&address),
                 length);
}

int untrusted_server_reason(int connection) {
  ucred listener{};
  socklen_t size = sizeof listener;
  if (getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &listener, &size) != 0) {
    return errno;
  }
  if (listener.uid != 0 && listener.uid != geteuid()) return EPERM;
  return 0;
}

void require_trusted_server(int connection) {
  const int reason = untrusted_server_reason(connection);
  if (reason == 0) return;
  // fatal takes its system text from errno, so the reason must be there first.
  errno = reason;
  fatal(untrusted_server_label);
}

}  // namespace device
