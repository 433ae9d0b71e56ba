// End-to-end test support: start the real programs inside a private /tmp,
// talk to them over the real socket, and watch where they wait.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <array>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace device_test {

inline constexpr char test_password[] = "s3cret pass";
inline constexpr char socket_path[] = "/tmp/stonith.socket";

// How to start a program. Each of the child's descriptors 0, 1 and 2 is the
// given descriptor of ours, or closed when it is -1.
struct spawn_spec {
  std::vector<std::string> argv;
  std::vector<std::string> set_env;    // "NAME=value"
  std::vector<std::string> unset_env;  // "NAME"
  std::array<int, 3> fds{-1, -1, -1};
};

pid_t spawn(const spawn_spec& spec);

// Waits for the child to end and returns its wait status.
int wait_exit(pid_t pid);
// True when the child has ended by now (its wait status in *status).
bool has_exited(pid_t pid, int* status);

// Waits until the process sleeps in one of these system calls. Returns false
// when it ends first or the wait runs far past any normal delay.
bool wait_in_syscall(pid_t pid, std::initializer_list<long> numbers);
// The server waits for the next connection / the next message.
bool wait_in_accept(pid_t pid);
bool wait_in_read(pid_t pid);

std::string read_file(const std::string& path);
void write_file(const std::string& path, std::string_view contents);
// A descriptor of ours (close-on-exec) for a file, created empty.
int open_output(const std::string& path);
int open_null();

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
  // Blocks until bytes are waiting, without reading them.
  void wait_readable();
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
  // Starts it with a free hand and does not wait. `spec.argv` is the server
  // when left empty; with `own_streams` the descriptors are /dev/null, the
  // trace file and the error file, otherwise they are as `spec` says.
  server_run launch_server(spawn_spec spec, const std::string& name,
                           bool own_streams = true);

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
