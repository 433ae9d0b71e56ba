// The device server: takes over the rendezvous path and serves one link after
// another, tracing every link and message on standard output.
//
// The trace is flushed at each wait, in accept or read, so a trace redirected
// to a file is complete whenever the server is killed. A message's line is
// formatted only after its reply has been sent, so a peer never waits for the
// trace; nothing can read the line before that flush, so the order is not
// visible outside. A trace that cannot be written is reported on standard
// error once, and the server goes on serving: fencing must not stop because
// a log is full.

#include <errno.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "common/fatal.h"
#include "common/rendezvous.h"
#include "common/standard_descriptors.h"
#include "common/wire.h"
#include "server/protocol.h"
#include "server/settings.h"
#include "server/trace.h"

namespace {

using namespace device;

constexpr int listen_backlog = 5;

// The listener is bound and listening here, in a directory of its own (mode
// 0700), before it is renamed onto the rendezvous path.
constexpr char private_directory_template[] = "/tmp/stonith.socket.XXXXXX";
constexpr char private_socket_name[] = "/socket";

// Where start-up binds before the socket is renamed onto the path: the
// private directory, the socket's name inside it, and its address.
struct private_name {
  char directory[sizeof private_directory_template];
  char socket[sizeof private_directory_template + sizeof private_socket_name];
  sockaddr_un address;
};

// The storage of the whole run, handed to the steps that use it.
private_name start_up_name;
char receive_buffer[chunk_size];  // one message; every message of every link

// True while trace writes fail: the failure has been reported, and is not
// reported again until a write has succeeded.
bool trace_failing = false;

std::string_view read_device_password() {
  const char* value = std::getenv(password_variable);
  if (value == nullptr || !valid_device_password(value)) {
    std::fputs(password_rule, stderr);
    std::exit(bad_setting_status);
  }
  return value;
}

// Removes what start-up made in its private directory, then ends with
// `label` and the reason of the call that failed.
[[noreturn]] void abandon_start(const private_name& name, const char* label) {
  const int reason = errno;
  unlink(name.socket);
  rmdir(name.directory);
  errno = reason;
  fatal(label);
}

// Binds and listens at a fresh name that nobody else can reach, then renames
// it onto the rendezvous path. The path is never free on the way: whatever
// stood there (a socket left by an earlier run, or the one a running server
// listens on) is replaced in one step, so no other user can bind it in a gap
// between a removal and a bind.
int open_listener(private_name& name) {
  const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  if (listener < 0) fatal("socket");
  std::snprintf(name.directory, sizeof name.directory, "%s",
                private_directory_template);
  if (mkdtemp(name.directory) == nullptr) fatal("bind");
  std::snprintf(name.socket, sizeof name.socket, "%s%s", name.directory,
                private_socket_name);
  const socklen_t length = fill_socket_address(&name.address, name.socket);
  if (bind(listener, reinterpret_cast<const sockaddr*>(&name.address),
           length) != 0) {
    abandon_start(name, "bind");
  }
  if (listen(listener, listen_backlog) != 0) abandon_start(name, "listen");
  if (rename(name.socket, rendezvous_path) != 0) abandon_start(name, "bind");
  rmdir(name.directory);
  return listener;
}

// Writes out what the trace holds. Called before every wait, in accept or
// read, so the trace is complete whenever the server waits.
void flush_trace() {
  const bool failed = std::fflush(stdout) != 0 || std::ferror(stdout) != 0;
  if (failed) {
    if (!trace_failing) std::perror("trace");
    std::clearerr(stdout);
  }
  trace_failing = failed;
}

void trace_link_opened() { std::fputs(trace_link_established, stdout); }

void trace_message(message_bytes message, message_kind kind,
                   std::string_view device_password) {
  std::fputs(trace_message_opening, stdout);
  for_each_traced_piece(message, kind, device_password,
                        [](std::string_view piece) {
                          std::fwrite(piece.data(), 1, piece.size(), stdout);
                        });
  std::fputs(trace_message_closing, stdout);
}

void trace_link_ended() { std::fputs(trace_link_closed, stdout); }

// An out-of-band byte is read in line, as part of a message like any other.
// Left out of band, a plain read skips it and it stays queued with whatever
// descriptors it carries; one that carries the peer's own end keeps that end
// open after the peer has gone, and the link would never see end of stream.
int accept_link(int listener) {
  const int link = accept(listener, nullptr, nullptr);
  if (link < 0) fatal("accept");
  const int on = 1;
  if (setsockopt(link, SOL_SOCKET, SO_OOBINLINE, &on, sizeof on) != 0) {
    fatal("setsockopt");
  }
  return link;
}

// One message into `buffer`, or 0 at end of stream. A peer that closes while
// a reply is still unread in its queue makes the read fail with ECONNRESET:
// that ends its link like end of stream, and never the server. Descriptors
// that a peer passes along with its bytes are closed by the read itself.
ssize_t receive(int link, char* buffer) {
  const ssize_t count = read(link, buffer, chunk_size);
  if (count < 0 && errno == ECONNRESET) return 0;
  if (count < 0) fatal("read");
  return count;
}

// The result is not examined: the link's new state holds either way. A peer
// that has already gone must not raise SIGPIPE in the server.
void send_reply(int link, std::string_view reply) {
  (void)send(link, reply.data(), reply.size(), MSG_NOSIGNAL);
}

void serve_link(int link, std::string_view device_password, char* buffer) {
  link_state state = link_state::unregistered;
  for (;;) {
    flush_trace();  // the trace is complete whenever the server waits
    const ssize_t count = receive(link, buffer);
    if (count == 0) break;
    const message_bytes message(buffer, static_cast<size_t>(count));
    // One judgement of the message, for the reply and for the trace.
    const message_kind kind = classify(message, device_password);
    const outcome result = respond(state, kind);
    send_reply(link, result.reply);
    trace_message(message, kind, device_password);
    state = result.next;
  }
  trace_link_ended();
  (void)close(link);
}

}  // namespace

int main() {
  reserve_standard_descriptors();
  const std::string_view device_password = read_device_password();
  const int listener = open_listener(start_up_name);
  for (;;) {
    flush_trace();  // the trace is complete whenever the server waits
    const int link = accept_link(listener);
    trace_link_opened();
    serve_link(link, device_password, receive_buffer);
  }
}
