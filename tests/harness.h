// End-to-end test support: start the real programs inside a private /tmp,
// talk to them over the real socket, and watch where they wait.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "tests/process.h"

namespace device_test {

inline constexpr char test_password[] = "s3cret pass";
inline constexpr char socket_path[] = "/tmp/stonith.socket";

// A socket of ours (close-on-exec) bound at the rendezvous path, or -1.
int bind_at_path();

// One trace line of a message.
std::string traced(std::string_view text);

// A peer on the rendezvous socket.
class peer {
 public:
  peer();  // connects, failing the test if that is refused
  ~peer();
  peer(const peer&) = delete;
  peer& operator=(const peer&) = delete;

  void send(std::string_view bytes);
  // One read of at most 1024 bytes; "" at end of stream.
  std::string receive();
  // Reads until `count` bytes have come or the stream ends.
  std::string receive_exactly(std::size_t count);
  // Sends one message and returns its reply.
  std::string exchange(std::string_view message);
  // True when bytes (or end of stream) are waiting to be read right now.
  bool readable();
  // Blocks until bytes (or end of stream) are waiting, without reading them;
  // false when nothing comes within patience_ms.
  bool wait_readable();
  void close();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// A device server started with its trace and errors going to files.
struct server_run {
  pid_t pid = -1;
  std::string trace_path;
  std::string error_path;
  std::string trace() const { return read_file(trace_path); }
  std::string errors() const { return read_file(error_path); }
};

// Gives each test a private /tmp and ends whatever it started.
class device_test : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts the server with DEVICE_PASSWORD set to `password`, waiting until
  // it listens. The name tells the trace and error files apart.
  server_run start_server(const std::string& password = test_password,
                          const std::string& name = "server");
  // Starts it with a free hand and does not wait. `launch.argv` is the server
  // when left empty; with `own_streams` the descriptors are /dev/null, the
  // trace file and the error file, otherwise they are as `launch` says.
  server_run launch_server(spawn_spec launch, const std::string& name,
                           bool own_streams = true);

  // Starts the client as `launch` says (the client program when `launch.argv`
  // is empty). Does not wait.
  pid_t start_client(spawn_spec launch);

  // Starts the client with pipes of ours on its standard input and output;
  // its standard error is `launch.fds[2]`, or ours when that is -1.
  struct piped_client {
    pid_t pid = -1;
    int in = -1;   // write end: the client's standard input
    int out = -1;  // read end: the client's standard output
  };
  piped_client start_piped_client(spawn_spec launch = {});

  // Starts a listener at the path as another user (nobody_uid), which
  // answers "OK\n" to whoever connects and then counts what it is sent.
  // Returns the read end of a pipe on which it writes that count and a
  // newline once its peer has gone. Needs root (why_no_other_user()).
  int start_impostor();

  // Remembers a child so that TearDown ends it.
  pid_t track(pid_t pid);

  std::string scratch(const std::string& name) const { return "/tmp/" + name; }

 private:
  std::vector<pid_t> children_;
  bool isolated_ = false;
};

// A full registration, leaving the link authenticated.
void authenticate(peer& link, const std::string& password = test_password);

}  // namespace device_test
