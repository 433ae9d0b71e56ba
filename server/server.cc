// The device server: takes over the rendezvous path and serves one link after
// another, tracing every link and message on standard output.
//
// Every trace line reaches standard output before the server next waits in
// accept or read, so a trace redirected to a file is complete whenever the
// server is killed. A message's line is formatted and flushed only after its
// reply has been sent, so a peer never waits for the trace; nothing can read
// the line before that flush, so the order is not visible outside.

#include <errno.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "common/fatal.h"
#include "common/rendezvous.h"
#include "common/standard_descriptors.h"
#include "server/protocol.h"
#include "server/settings.h"
#include "server/trace.h"

namespace {

using namespace device;

constexpr int listen_backlog = 5;

sockaddr_un rendezvous_address;
// One message and the NUL stored after it; serves every message of every link.
char receive_buffer[chunk_size + 1];

std::string_view read_device_password() {
  const char* value = std::getenv(password_variable);
  if (value == nullptr || !valid_device_password(value)) {
    std::fputs(password_rule, stderr);
    std::exit(bad_setting_status);
  }
  return value;
}

int open_listener() {
  const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  if (listener < 0) fatal("socket");
  // Whatever stands at the path goes: a socket left by an earlier run, or one
  // that a running server listens on. A failure shows up at bind.
  unlink(rendezvous_path);
  const socklen_t length = fill_rendezvous_address(&rendezvous_address);
  if (bind(listener, reinterpret_cast<const sockaddr*>(&rendezvous_address),
           length) != 0) {
    fatal("bind");
  }
  if (listen(listener, listen_backlog) != 0) fatal("listen");
  return listener;
}

int accept_link(int listener) {
  std::fflush(stdout);
  const int link = accept(listener, nullptr, nullptr);
  if (link < 0) fatal("accept");
  return link;
}

// One message, or 0 at end of stream. A peer that closes while a reply is
// still unread in its queue makes the read fail with ECONNRESET: that ends
// its link like end of stream, and never the server.
ssize_t receive(int link) {
  std::fflush(stdout);
  const ssize_t count = read(link, receive_buffer, chunk_size);
  if (count < 0 && errno == ECONNRESET) return 0;
  if (count < 0) fatal("read");
  return count;
}

void trace_message(message_bytes message) {
  const std::string_view text = traced_text(message);
  std::printf(trace_message_format, static_cast<int>(text.size()), text.data());
}

// The result is not examined: the link's new state holds either way. A peer
// that has already gone must not raise SIGPIPE in the server.
void send_reply(int link, std::string_view reply) {
  (void)send(link, reply.data(), reply.size(), MSG_NOSIGNAL);
}

void serve_link(int link, std::string_view device_password) {
  link_state state = link_state::unregistered;
  for (;;) {
    const ssize_t count = receive(link);
    if (count == 0) break;
    receive_buffer[count] = '\0';
    const message_bytes message(receive_buffer, static_cast<size_t>(count));
    const outcome result = handle_message(state, message, device_password);
    send_reply(link, result.reply);
    trace_message(message);
    state = result.next;
  }
  std::fputs(trace_link_closed, stdout);
  (void)close(link);
}

}  // namespace

int main() {
  reserve_standard_descriptors();
  const std::string_view device_password = read_device_password();
  const int listener = open_listener();
  for (;;) {
    const int link = accept_link(listener);
    std::fputs(trace_link_established, stdout);
    serve_link(link, device_password);
  }
}
