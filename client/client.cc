// The console of the device server: connects to the rendezvous socket and
// relays in lock-step, one chunk of standard input out, one read of the reply
// back to standard output, until the end of standard input. It knows nothing
// of the protocol: nothing is added to a chunk or taken from it.
//
// The broken-pipe signal keeps its default action: a client whose server has
// gone ends by that signal at its next write to the connection.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "common/fatal.h"
#include "common/rendezvous.h"
#include "common/standard_descriptors.h"
#include "common/trusted_server.h"
#include "common/wire.h"

namespace {

using namespace device;

// Holds the chunk going out, then the reply coming back over it.
char buffer[chunk_size];

// One attempt: the server must already be listening, as root or as our own
// user, at a socket file of root's or ours at the path itself (a link there
// is not followed). Anyone else gets nothing from us, the password least of
// all.
int open_connection() {
  socket_file_fault fault = socket_file_fault::none;
  const int path = open_socket_file(rendezvous_path, &fault);
  if (fault == socket_file_fault::cannot_open) fatal("connect");
  if (fault != socket_file_fault::none) {
    fatal_because(fault == socket_file_fault::foreign_owner
                      ? untrusted_server_label
                      : "connect",
                  socket_file_fault_text(fault));
  }
  const int connection = socket(AF_UNIX, SOCK_STREAM, 0);
  if (connection < 0) fatal("socket");
  if (connect_through(connection, path) != 0) fatal("connect");
  (void)close(path);
  require_trusted_server(connection);
  return connection;
}

// The next chunk of standard input into `chunk`, or 0 at its end.
ssize_t read_chunk(char* chunk) {
  const ssize_t count = read(STDIN_FILENO, chunk, chunk_size);
  if (count < 0) fatal("read");
  return count;
}

// A short write is as fatal as a failed one: the rest is never sent.
void send_chunk(int connection, const char* chunk, ssize_t count) {
  if (write(connection, chunk, static_cast<size_t>(count)) != count) {
    fatal("write");
  }
}

// Exactly one read into `reply`, whatever it returns. 0 means the server has
// closed the connection: nothing is printed and the relay goes on, so the
// next send finds out. A failed read prints nothing and ends the client.
void relay_reply(int connection, char* reply) {
  const ssize_t count = read(connection, reply, chunk_size);
  if (count < 0) fatal("read");
  if (count == 0) return;
  // Not examined: with standard output closed the replies are lost and the
  // relay goes on. glibc declares write() warn_unused_result, which a (void)
  // cast does not silence; a named result that is then dropped does.
  const ssize_t written =
      write(STDOUT_FILENO, reply, static_cast<size_t>(count));
  static_cast<void>(written);
}

}  // namespace

int main() {
  reserve_standard_descriptors();
  const int connection = open_connection();
  for (ssize_t count = read_chunk(buffer); count > 0;
       count = read_chunk(buffer)) {
    send_chunk(connection, buffer, count);
    relay_reply(connection, buffer);
  }
  (void)close(connection);
  return 0;
}
