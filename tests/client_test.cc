// The real client against the real server (or a bare echo responder, where
// the replies must carry arbitrary bytes), each test in a private /tmp.
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/case_name.h"
#include "tests/support/harness.h"

namespace device_test {
namespace {

using namespace std::string_literals;

// Each case of a table is a test of its own, named by its place and what
// it is, as ctest -R picks it.
constexpr auto named_by_what = [](const auto& info) {
  return case_name(info.index, info.param.what);
};

class client_test : public end_to_end_test {
 protected:
  // Runs the client to its end on a regular file holding `input`.
  finished run_on_file(const std::string& input,
                       const std::vector<std::string>& args = {}) {
    return run_to_end(client_binary, args, input);
  }
};

// Input from a regular file goes in chunks of 1024 bytes, not lines: each
// chunk is one message with one reply.
struct file_case {
  const char* what;
  std::string input;
  std::vector<std::string> args;
  std::string replies;
  std::vector<std::string> messages;  // as the trace shows them
};

void PrintTo(const file_case& c, std::ostream* os) { *os << c.what; }

std::vector<file_case> file_cases() {
  const std::string a(1024, 'a'), b(1024, 'b'), c(452, 'c');
  return {
      {"several short lines are one chunk",
       "STATUS:\nON:\nOFF:\n",
       {},
       "INVALID\n",
       {"STATUS:\nON:\nOFF:\n"}},
      {"more than 1024 bytes",
       a + b + c,
       {},
       "INVALID\nINVALID\nINVALID\n",
       {a, b, c}},
      {"no newline at the end", "STATUS:", {}, "INVALID\n", {"STATUS:"}},
      {"empty input", "", {}, "", {}},
      {"arguments are ignored",
       "STATUS:\nON:\nOFF:\n",
       {"--help", "-v", "/tmp/elsewhere"},
       "INVALID\n",
       {"STATUS:\nON:\nOFF:\n"}},
  };
}

class client_file : public client_test,
                    public testing::WithParamInterface<file_case> {};

TEST_P(client_file, is_relayed_in_chunks) {
  const file_case& fc = GetParam();
  server_run server = start_server(test_password, "server");
  const finished f = run_on_file(fc.input, fc.args);
  EXPECT_EQ(exit_description(f.status), "exit 0");
  EXPECT_EQ(f.out, fc.replies);
  EXPECT_EQ(f.err, "");
  ASSERT_TRUE(wait_in_accept(server.pid));
  EXPECT_EQ(server.trace(), link_trace(fc.messages));
  server.stop();
}

INSTANTIATE_TEST_SUITE_P(each_file, client_file,
                         testing::ValuesIn(file_cases()), named_by_what);

// Bytes of every value, NUL included, pass unchanged both ways.
TEST_F(client_test, passes_every_byte_value_unchanged) {
  start_echo_responder();
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  const finished f = run_on_file(all);
  EXPECT_EQ(exit_description(f.status), "exit 0");
  EXPECT_EQ(f.out, all);
}

// A reply read that finds the connection closed prints nothing and the relay
// goes on: the client learns that the server has gone at its next send.
TEST_F(client_test, connection_closed_instead_of_a_reply) {
  start_echo_responder(/*close_at_once=*/true);
  const piped_client client = spawn_piped_client();
  ASSERT_EQ(write(client.in, "STATUS:\n", 8), 8);
  ASSERT_TRUE(wait_in_read(client.pid));  // back on standard input
  ASSERT_EQ(write(client.in, "ON:\n", 4), 4);
  EXPECT_EQ(exit_description(wait_exit(client.pid)),
            "signal " + std::to_string(SIGPIPE));
  EXPECT_EQ(read_to_end(client.out), "");
  close(client.in);
  close(client.out);
}

// Written line by line into a pipe, each line is one message and its reply
// comes out before the next line is read.
TEST_F(client_test, relays_a_pipe_line_by_line) {
  server_run server = start_server();
  const piped_client client = spawn_piped_client();
  EXPECT_EQ(drive_to_end(client, {{"STATUS:\n", "INVALID\n"},
                                  {registration, "OK\n"},
                                  {"PASSWORD:x\n", "INVALID\n"},
                                  {password_message, "OK\n"},
                                  {"ON:\n", "OK\n"},
                                  {"OFF:\n", "OK\n"}}),
            "exit 0");
  ASSERT_TRUE(wait_in_accept(server.pid));
  EXPECT_EQ(server.trace(), link_trace({"STATUS:\n", "REGISTER:", "PASSWORD:",
                                        "PASSWORD:", "ON:\n", "OFF:\n"}));
}

// At a terminal each typed line is one message; the terminal echoes the line
// and the reply appears beneath it. The end-of-file key after text sends the
// text without a newline; at the start of a line it ends the client.
TEST_F(client_test, session_at_a_terminal) {
  server_run server = start_server();
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  fcntl(master, F_SETFD, FD_CLOEXEC);
  fcntl(slave, F_SETFD, FD_CLOEXEC);
  spawn_spec launch;
  launch.fds = {slave, slave, -1};
  launch.err_path = scratch("client.err");
  const pid_t client = spawn_client(launch);
  close(slave);
  const std::vector<std::pair<std::string, std::string>> typed = {
      {"STATUS:\n", "STATUS:\r\nINVALID\r\n"},
      {registration, "REGISTER:"s + test_password + "\r\nOK\r\n"},
      {password_message, "PASSWORD:"s + test_password + "\r\nOK\r\n"},
      {"ON:\x04", "ON:OK\r\n"},
  };
  for (const auto& [keys, screen] : typed) {
    ASSERT_EQ(write(master, keys.data(), keys.size()),
              static_cast<ssize_t>(keys.size()));
    EXPECT_EQ(read_until(master, screen), screen);
  }
  ASSERT_EQ(write(master, "\x04", 1), 1);
  EXPECT_EQ(exit_description(wait_exit(client)), "exit 0");
  close(master);
  ASSERT_TRUE(wait_in_accept(server.pid));
  EXPECT_EQ(server.trace(),
            link_trace({"STATUS:\n", "REGISTER:", "PASSWORD:", "ON:"}));
  EXPECT_EQ(read_file(scratch("client.err")), "");
}

// With nobody listening the one connect fails, and standard input is left
// unread.
TEST_F(client_test, no_server_listening) {
  for (bool stale_socket : {false, true}) {
    SCOPED_TRACE(stale_socket ? "stale socket file" : "no socket file");
    if (stale_socket) {
      ASSERT_TRUE(leave_stale_socket());
    }
    std::string unread;
    const finished f = run_client_on_pipe("STATUS:\n", &unread);
    EXPECT_EQ(exit_description(f.status), "exit 1");
    const std::string why =
        stale_socket ? "Connection refused" : "No such file or directory";
    EXPECT_EQ(f.err, "connect: " + why + "\n");
    EXPECT_EQ(f.out, "");
    EXPECT_EQ(unread, "STATUS:\n");
  }
}

// While the server serves another link, the client still connects at once,
// sends its first chunk and waits for the reply until its turn comes.
TEST_F(client_test, waits_while_the_server_is_busy) {
  server_run server = start_server();
  peer busy;
  authenticate(busy);
  const piped_client client = spawn_piped_client();
  ASSERT_EQ(write(client.in, "STATUS:\n", 8), 8);
  ASSERT_TRUE(wait_in_read(client.pid));
  ASSERT_TRUE(wait_in_read(server.pid));
  // Still on the first link: the client has not been accepted yet.
  EXPECT_EQ(server.trace(), "Link established...\n" + traced("REGISTER:") +
                                traced("PASSWORD:"));
  busy.close();
  EXPECT_EQ(read_until(client.out, "INVALID\n"), "INVALID\n");
  close(client.in);
  EXPECT_EQ(exit_description(wait_exit(client.pid)), "exit 0");
  close(client.out);
}

// The server ends while the client waits on its input: the client learns of
// it at its next send, by the broken-pipe signal, or by "write" where that
// signal is ignored.
TEST_F(client_test, server_gone_while_waiting_on_input) {
  for (bool ignored : {false, true}) {
    SCOPED_TRACE(ignored ? "broken-pipe signal ignored" : "default action");
    server_run server = start_server();
    const int err = open_output(scratch("client.err"));
    spawn_spec launch;
    launch.fds[2] = err;
    launch.ignore_broken_pipe = ignored;
    const piped_client client = spawn_piped_client(launch);
    close(err);
    ASSERT_EQ(write(client.in, "STATUS:\n", 8), 8);
    ASSERT_EQ(read_until(client.out, "INVALID\n"), "INVALID\n");
    server.stop();
    ASSERT_EQ(write(client.in, "ON:\n", 4), 4);
    const int status = wait_exit(client.pid);
    if (ignored) {
      EXPECT_EQ(exit_description(status), "exit 1");
      EXPECT_EQ(read_file(scratch("client.err")), "write: Broken pipe\n");
    } else {
      EXPECT_EQ(exit_description(status), "signal " + std::to_string(SIGPIPE));
      EXPECT_EQ(read_file(scratch("client.err")), "");
    }
    EXPECT_EQ(read_to_end(client.out), "");  // no further reply
    close(client.in);
    close(client.out);
  }
}

// A failed reply read prints nothing and ends the client with "read". A
// connection still queued when its server ends is reset.
TEST_F(client_test, failed_reply_read_ends_the_client) {
  server_run server = start_server();
  peer busy;
  ASSERT_EQ(busy.exchange("STATUS:\n"), "INVALID\n");
  pipe_ends in = make_pipe();
  spawn_spec launch;
  launch.fds = {in.read, -1, -1};
  launch.out_path = scratch("client.out");
  launch.err_path = scratch("client.err");
  const pid_t client = spawn_client(launch);
  close(in.read);
  ASSERT_EQ(write(in.write, "STATUS:\n", 8), 8);
  ASSERT_TRUE(wait_in_read(client));
  server.stop();
  EXPECT_EQ(exit_description(wait_exit(client)), "exit 1");
  EXPECT_EQ(read_file(scratch("client.err")),
            "read: Connection reset by peer\n");
  EXPECT_EQ(read_file(scratch("client.out")), "");
  close(in.write);
}

// Standard input not open: the connection is made, then the first read
// fails.
TEST_F(client_test, standard_input_not_open_is_a_failed_read_after_connecting) {
  server_run server = start_server();
  spawn_spec launch;  // no in_path: standard input stays closed
  launch.out_path = scratch("client.out");
  launch.err_path = scratch("client.err");
  const int status = wait_exit(spawn_client(launch));
  EXPECT_EQ(exit_description(status), "exit 1");
  EXPECT_EQ(read_file(scratch("client.err")), "read: Bad file descriptor\n");
  EXPECT_EQ(read_file(scratch("client.out")), "");
  ASSERT_TRUE(wait_in_accept(server.pid));
  EXPECT_EQ(server.trace(), link_trace({}));
}

// Replies that cannot be written are lost without a report and the relay
// goes on; a pipe whose reader has gone ends the client by the broken-pipe
// signal unless that signal is ignored.
struct output_case {
  const char* what;
  bool closed;  // closed, or a pipe whose reader has gone
  bool ignored;
  bool killed;
  std::size_t messages;
};

void PrintTo(const output_case& c, std::ostream* os) { *os << c.what; }

std::vector<output_case> output_cases() {
  return {
      {"closed", true, false, false, 2},
      {"reader gone", false, false, true, 1},
      {"reader gone, signal ignored", false, true, false, 2},
  };
}

class client_output : public client_test,
                      public testing::WithParamInterface<output_case> {};

TEST_P(client_output, unwritable_loses_replies_or_ends_by_the_signal) {
  const output_case& oc = GetParam();
  const std::string a = "ON:" + std::string(1021, 'a'), b = "OFF:\n";
  write_file(scratch("input"), a + b);

  server_run server = start_server();
  pipe_ends out = make_pipe();
  close(out.read);
  spawn_spec launch;
  launch.fds = {-1, oc.closed ? -1 : out.write, -1};
  launch.in_path = scratch("input");
  launch.err_path = scratch("client.err");
  launch.ignore_broken_pipe = oc.ignored;
  const int status = wait_exit(spawn_client(launch));
  close(out.write);
  if (oc.killed) {
    EXPECT_EQ(exit_description(status), "signal " + std::to_string(SIGPIPE));
  } else {
    EXPECT_EQ(exit_description(status), "exit 0");
  }
  EXPECT_EQ(read_file(scratch("client.err")), "");
  ASSERT_TRUE(wait_in_accept(server.pid));
  const std::vector<std::string> all = {a, b};
  EXPECT_EQ(
      server.trace(),
      link_trace({all.begin(), all.begin() + static_cast<long>(oc.messages)}));
  server.stop();
}

INSTANTIATE_TEST_SUITE_P(each_output, client_output,
                         testing::ValuesIn(output_cases()), named_by_what);

}  // namespace
}  // namespace device_test
