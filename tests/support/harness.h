// End-to-end test support: start the real programs inside a private /tmp,
// talk to them over the real socket, and watch where they wait.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/vocabulary.h"

namespace device_test {

// The programs under test, as the build names them.
inline constexpr char server_binary[] = SERVER_BINARY;
inline constexpr char client_binary[] = CLIENT_BINARY;
inline constexpr char agent_binary[] = AGENT_BINARY;

// A socket of ours (close-on-exec) bound at the rendezvous path, or -1.
int bind_at_path();
// A socket file at the rendezvous path that nobody listens on, as a server
// that died leaves it; false when it could not be made.
bool leave_stale_socket();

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
  // Ends it with SIGKILL and reaps it (TearDown would too, at the end).
  void stop() const;
};

// A program run to its end, and what it wrote.
struct finished {
  int status = 0;
  std::string out;
  std::string err;
};

// Gives each test a private /tmp and ends whatever it started. A start_
// step waits until the program is ready; a spawn_ step does not wait.
class end_to_end_test : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts the server with DEVICE_PASSWORD set to `password`, waiting until
  // it listens. The name tells the trace and error files apart.
  server_run start_server(const std::string& password = test_password,
                          const std::string& name = "server");
  // Starts it with a free hand. `launch.argv` is the server when left
  // empty; with `own_streams` the descriptors are /dev/null, the trace file
  // and the error file, otherwise they are as `launch` says, and
  // `launch.out_path` and `err_path` say where the trace and errors are.
  server_run spawn_server(spawn_spec launch, const std::string& name,
                          bool own_streams = true);

  // Starts the client as `launch` says (the client program when `launch.argv`
  // is empty).
  pid_t spawn_client(spawn_spec launch);

  // Starts the client with pipes of ours on its standard input and output;
  // its standard error is `launch.fds[2]`, or ours when that is -1.
  struct piped_client {
    pid_t pid = -1;
    int in = -1;   // write end: the client's standard input
    int out = -1;  // read end: the client's standard output
  };
  piped_client spawn_piped_client(spawn_spec launch = {});

  // Feeds a piped client each line only after the reply to the one before
  // has come out (failing the test on a wrong reply), then ends its input,
  // checks that nothing more comes out, and returns how it ended
  // (exit_description). The client's pipe ends are closed.
  using exchanges = std::vector<std::pair<std::string, std::string>>;
  std::string drive_to_end(const piped_client& client, const exchanges& lines);

  // Runs `launch.argv` to its end with a regular file holding `input` on
  // its standard input and files of ours on its standard output and error.
  finished run_to_end(spawn_spec launch, const std::string& input = "");
  // The same for `program` with `args`.
  finished run_to_end(const std::string& program,
                      const std::vector<std::string>& args,
                      const std::string& input = "");

  // Runs the client to its end with `input` waiting in a pipe on its
  // standard input; `*unread` is what it left there.
  finished run_client_on_pipe(const std::string& input, std::string* unread);

  // A responder at the path that sends back each read as it came, on one
  // link; or, with `close_at_once`, reads one message and closes the link
  // without a reply.
  void start_echo_responder(bool close_at_once = false);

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

// A full login, leaving the link authenticated.
void authenticate(peer& link, const std::string& password = test_password);

}  // namespace device_test
