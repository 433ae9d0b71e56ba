// The real server over the real socket, each test in a private /tmp.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/harness.h"
#include "tests/support/protocol_model.h"

namespace device_test {
namespace {

using namespace std::string_literals;

class server_test : public end_to_end_test {};

// Every cell of the transition table, one fresh link each, on one server:
// bring the link to the state, send the row's message, check the reply, then
// find out which state the link is in. What each must get is the model's.
TEST_F(server_test, every_transition_end_to_end) {
  using device::link_state;
  struct cell {
    link_state setup;
    std::string message;
  };
  const link_state states[] = {link_state::unregistered, link_state::registered,
                               link_state::authenticated};
  std::vector<cell> cells;
  for (const std::string& message :
       {std::string(registration), "REGISTER:x\n"s,
        std::string(password_message), "PASSWORD:x\n"s, "hello\n"s}) {
    for (link_state state : states) cells.push_back({state, message});
  }
  // A command from each state, one keyword each.
  cells.push_back({link_state::unregistered, "STATUS:\n"});
  cells.push_back({link_state::registered, "ON:\n"});
  cells.push_back({link_state::authenticated, "OFF:\n"});
  server_run server = start_server();
  for (const cell& c : cells) {
    const int setup = static_cast<int>(c.setup);
    SCOPED_TRACE(testing::PrintToString(c.message) + " from state " +
                 std::to_string(setup));
    const modelled want = model(c.setup, c.message, test_password);
    peer link;
    if (setup >= 1) {
      ASSERT_EQ(link.exchange(registration), "OK\n");
    }
    if (setup >= 2) {
      ASSERT_EQ(link.exchange(password_message), "OK\n");
    }
    EXPECT_EQ(link.exchange(c.message), modelled_reply(want));
    // Commands are taken only when authenticated, the password only when
    // registered.
    int found = 0;
    if (link.exchange("STATUS:\n") == "OK\n") {
      found = 2;
    } else if (link.exchange(password_message) == "OK\n") {
      found = 1;
    }
    EXPECT_EQ(found, static_cast<int>(want.next));
  }
  // A link never inherits the state of the one before it.
  peer after;
  EXPECT_EQ(after.exchange("STATUS:\n"), "INVALID\n");
}

TEST_F(server_test, traces_links_and_messages_byte_for_byte) {
  server_run server = start_server();
  {
    peer link;
    EXPECT_EQ(link.exchange("STATUS:\n"), "INVALID\n");
    EXPECT_EQ(link.exchange(registration), "OK\n");
    EXPECT_EQ(link.exchange("PASSWORD:wrong\n"), "INVALID\n");
    EXPECT_EQ(link.exchange(password_message), "OK\n");
    EXPECT_EQ(link.exchange("ON:"), "OK\n");
    EXPECT_EQ(link.exchange("OFF:%s%n\n"), "OK\n");
    EXPECT_EQ(link.exchange("register:lower\n"), "INVALID\n");
    EXPECT_EQ(link.exchange("STATUS:"s + "\0hidden\n"s), "OK\n");
    EXPECT_EQ(link.exchange("\0ON:\n"s), "INVALID\n");
    EXPECT_EQ(link.exchange(std::string(1024, 'x')), "INVALID\n");
  }
  ASSERT_TRUE(wait_in_accept(server.pid));
  const std::string expected =
      "Link established...\n" + traced("STATUS:\n") + traced("REGISTER:") +
      traced("PASSWORD:") + traced("PASSWORD:") + traced("ON:") +
      traced("OFF:%s%n\n") + traced("register:lower\n") + traced("STATUS:") +
      traced("") + traced(std::string(1024, 'x')) + "Link closed\n";
  EXPECT_EQ(server.trace(), expected);
  EXPECT_EQ(server.trace().find(test_password), std::string::npos);
  EXPECT_EQ(server.errors(), "");
}

TEST_F(server_test, lone_connect_and_close_gets_no_reply) {
  server_run server = start_server();
  peer link;
  shutdown(link.fd(), SHUT_WR);
  EXPECT_EQ(link.receive(), "");  // end of stream, no reply
  link.close();
  ASSERT_TRUE(wait_in_accept(server.pid));
  EXPECT_EQ(server.trace(), "Link established...\nLink closed\n");
}

// One write of 1500 bytes is read as a message of 1024 bytes and one of 476,
// each with its own reply; two lines that arrive together are one message.
TEST_F(server_test, reads_are_messages) {
  server_run server = start_server();
  peer link;
  authenticate(link);
  const std::string first = "ON:" + std::string(1021, 'a');
  const std::string rest = "OFF:" + std::string(472, 'b');
  link.send(first + rest);
  EXPECT_EQ(link.receive_exactly(6), "OK\nOK\n");
  EXPECT_EQ(link.exchange("STATUS:\nON:\n"), "OK\n");
  link.close();
  ASSERT_TRUE(wait_in_accept(server.pid));
  EXPECT_EQ(server.trace(), "Link established...\n" + traced("REGISTER:") +
                                traced("PASSWORD:") + traced(first) +
                                traced(rest) + traced("STATUS:\nON:\n") +
                                "Link closed\n");
}

TEST_F(server_test, takes_the_path_from_a_stale_socket_or_file) {
  for (bool stale_socket : {true, false}) {
    SCOPED_TRACE(stale_socket ? "stale socket" : "regular file");
    if (stale_socket) {
      ASSERT_TRUE(leave_stale_socket());
    } else {
      write_file(socket_path, "left here");
    }
    server_run server = start_server(test_password, stale_socket ? "a" : "b");
    peer link;
    EXPECT_EQ(link.exchange(registration), "OK\n");
    link.close();
    server.stop();
  }
}

TEST_F(server_test, directory_at_the_path_fails_bind) {
  ASSERT_EQ(mkdir(socket_path, 0700), 0);
  spawn_spec launch;
  launch.set_env = {"DEVICE_PASSWORD="s + test_password};
  server_run server = spawn_server(launch, "server");
  const int status = wait_exit(server.pid);
  EXPECT_EQ(exit_description(status), "exit 1");
  EXPECT_EQ(server.errors().rfind("bind: ", 0), 0u) << server.errors();
  EXPECT_EQ(server.trace(), "");
  struct stat info {};
  ASSERT_EQ(stat(socket_path, &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
}

TEST_F(server_test, second_server_takes_over_the_path) {
  server_run first = start_server(test_password, "first");
  peer kept;
  ASSERT_EQ(kept.exchange(registration), "OK\n");
  server_run second = start_server("other password", "second");
  peer fresh;
  EXPECT_EQ(fresh.exchange("REGISTER:other password\n"), "OK\n");
  // The first keeps serving the link it had.
  EXPECT_EQ(kept.exchange(password_message), "OK\n");
  fresh.close();
  kept.close();
  ASSERT_TRUE(wait_in_accept(first.pid));
  ASSERT_TRUE(wait_in_accept(second.pid));
  EXPECT_EQ(first.trace(), "Link established...\n" + traced("REGISTER:") +
                               traced("PASSWORD:") + "Link closed\n");
  EXPECT_EQ(second.trace(),
            "Link established...\n" + traced("REGISTER:") + "Link closed\n");
}

TEST_F(server_test, queued_peer_is_served_after_the_current_link) {
  server_run server = start_server();
  peer current;
  authenticate(current);
  peer queued;  // connect succeeds while the listen queue has room
  queued.send("STATUS:\n");
  ASSERT_TRUE(wait_in_read(server.pid));
  EXPECT_FALSE(queued.readable());  // the server is still reading `current`
  EXPECT_EQ(current.exchange("ON:\n"), "OK\n");
  current.close();
  EXPECT_EQ(queued.receive(), "INVALID\n");  // a new link: unregistered
  queued.close();
  ASSERT_TRUE(wait_in_accept(server.pid));
  EXPECT_EQ(server.trace(), "Link established...\n" + traced("REGISTER:") +
                                traced("PASSWORD:") + traced("ON:\n") +
                                "Link closed\n" + "Link established...\n" +
                                traced("STATUS:\n") + "Link closed\n");
}

// A bad setting is refused before the socket path is touched: whatever stands
// there (here a file in place of a running server's socket) stays.
TEST_F(server_test, refuses_a_missing_or_malformed_password) {
  struct setting {
    const char* what;
    bool set;
    std::string value;
  };
  const std::vector<setting> settings = {
      {"missing", false, ""},
      {"empty", true, ""},
      {"too long", true, std::string(1015, 'p')},
      {"control character", true, "pass\tword"},
      {"not ASCII", true, "caf\xc3\xa9"},
  };
  write_file(socket_path, "in use");
  for (const setting& s : settings) {
    SCOPED_TRACE(s.what);
    spawn_spec launch;
    if (s.set) {
      launch.set_env = {"DEVICE_PASSWORD=" + s.value};
    } else {
      launch.unset_env = {"DEVICE_PASSWORD"};
    }
    // A password given as an argument is no setting.
    launch.argv = {server_binary, test_password};
    server_run server = spawn_server(launch, "server");
    const int status = wait_exit(server.pid);
    EXPECT_EQ(exit_description(status), "exit 2");
    EXPECT_EQ(server.errors(),
              "server: DEVICE_PASSWORD must hold the device password: 1 to "
              "1014 printable ASCII characters (0x20 to 0x7E)\n");
    EXPECT_EQ(server.trace(), "");
    EXPECT_EQ(read_file(socket_path), "in use");
  }
}

// A mistaken second start beside a running server leaves it its path: new
// peers still reach the first.
TEST_F(server_test, bad_setting_leaves_a_running_server_its_path) {
  server_run running = start_server(test_password, "running");
  spawn_spec launch;
  launch.unset_env = {"DEVICE_PASSWORD"};
  server_run mistaken = spawn_server(launch, "mistaken");
  const int status = wait_exit(mistaken.pid);
  EXPECT_EQ(exit_description(status), "exit 2");
  peer link;
  EXPECT_EQ(link.exchange(registration), "OK\n");
  link.close();
  ASSERT_TRUE(wait_in_accept(running.pid));
  EXPECT_EQ(running.trace(),
            "Link established...\n" + traced("REGISTER:") + "Link closed\n");
}

TEST_F(server_test, takes_the_longest_password_and_ignores_arguments) {
  const std::string longest(1014, '~');
  spawn_spec launch;
  launch.argv = {server_binary, "--help", "wrong"};
  launch.set_env = {"DEVICE_PASSWORD=" + longest};
  server_run server = spawn_server(launch, "server");
  ASSERT_TRUE(wait_in_accept(server.pid));
  peer link;
  EXPECT_EQ(link.exchange("REGISTER:" + longest + "\n"), "OK\n");
  EXPECT_EQ(link.exchange("PASSWORD:" + longest + "\n"), "OK\n");
  EXPECT_EQ(link.exchange("PASSWORD:wrong\n"), "INVALID\n");
}

// A peer that closes with a reply unread makes the server's next read fail
// with ECONNRESET: that ends the link, not the server.
TEST_F(server_test, survives_a_peer_that_resets) {
  server_run server = start_server();
  {
    peer rude;
    rude.send(registration);
    ASSERT_TRUE(rude.wait_readable());  // the reply is in its queue, never read
  }
  peer next;
  EXPECT_EQ(next.exchange(registration), "OK\n");
  next.close();
  ASSERT_TRUE(wait_in_accept(server.pid));
  EXPECT_EQ(server.trace(), "Link established...\n" + traced("REGISTER:") +
                                "Link closed\n" + "Link established...\n" +
                                traced("REGISTER:") + "Link closed\n");
  EXPECT_EQ(server.errors(), "");
}

// A peer that has gone before its reply is written: no broken-pipe signal
// may end the server. The peer waits in the queue, sends and leaves; the
// server reads its message only afterwards.
TEST_F(server_test, survives_a_peer_gone_before_its_reply) {
  server_run server = start_server();
  peer holder;
  ASSERT_EQ(holder.exchange("STATUS:\n"), "INVALID\n");
  {
    peer gone;
    gone.send("STATUS:\n");
  }
  holder.close();
  peer next;
  EXPECT_EQ(next.exchange("STATUS:\n"), "INVALID\n");
  next.close();
  ASSERT_TRUE(wait_in_accept(server.pid));  // alive, and waiting for the next
  std::string link =
      "Link established...\n" + traced("STATUS:\n") + "Link closed\n";
  EXPECT_EQ(server.trace(), link + link + link);
}

// A killed server loses no trace: every line is in the file whenever the
// server waits, and stays there after it is killed.
TEST_F(server_test, trace_is_complete_before_and_after_a_kill) {
  server_run server = start_server();
  peer link;
  ASSERT_EQ(link.exchange(registration), "OK\n");
  ASSERT_EQ(link.exchange("ON:\n"), "INVALID\n");
  ASSERT_TRUE(wait_in_read(server.pid));
  const std::string expected =
      "Link established...\n" + traced("REGISTER:") + traced("ON:\n");
  EXPECT_EQ(server.trace(), expected);
  link.close();
  ASSERT_TRUE(wait_in_accept(server.pid));
  EXPECT_EQ(server.trace(), expected + "Link closed\n");
  for (int signal : {SIGTERM, SIGKILL}) {
    server_run victim = start_server(test_password, "victim");
    peer other;
    ASSERT_EQ(other.exchange("OFF:\n"), "INVALID\n");
    ASSERT_TRUE(wait_in_read(victim.pid));
    kill(victim.pid, signal);
    wait_exit(victim.pid);
    EXPECT_EQ(victim.trace(), "Link established...\n" + traced("OFF:\n"));
  }
}

// Started with its standard streams closed, the server's sockets must not
// take their places: a peer gets its replies and nothing else.
TEST_F(server_test, closed_standard_streams_never_reach_a_peer) {
  spawn_spec launch;
  launch.set_env = {"DEVICE_PASSWORD="s + test_password};
  server_run server = spawn_server(launch, "server", /*own_streams=*/false);
  ASSERT_TRUE(wait_in_accept(server.pid));
  for (int round = 0; round < 2; ++round) {
    peer link;
    EXPECT_EQ(link.exchange(registration), "OK\n");
    EXPECT_EQ(link.exchange("STATUS:\n"), "INVALID\n");
    EXPECT_EQ(link.exchange(password_message), "OK\n");
    EXPECT_EQ(link.exchange("STATUS:\n"), "OK\n");
    shutdown(link.fd(), SHUT_WR);
    EXPECT_EQ(link.receive(), "");
  }
  int status = 0;
  EXPECT_FALSE(has_exited(server.pid, &status));
}

}  // namespace
}  // namespace device_test
