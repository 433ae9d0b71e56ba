// The fence agent against the real server over the real socket, each test
// in a private /tmp: every action in the fencer's form (key=value lines on
// standard input) and in flags, and every way it must fail cleanly.
#include <errno.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/case_name.h"
#include "tests/support/harness.h"

namespace device_test {
namespace {

using namespace std::string_literals;

const std::string pw = test_password;

// Each case of a table is a test of its own, named by its place and what
// it is, as ctest -R picks it.
constexpr auto named_by_what = [](const auto& info) {
  return case_name(info.index, info.param.what);
};

class agent_test : public end_to_end_test {
 protected:
  // Runs the agent to its end with these arguments and standard input.
  finished run_agent(const std::vector<std::string>& args,
                     const std::string& input = "") {
    return run_to_end(agent_binary, args, input);
  }
};

// Each action, in both forms and with the old key names: the device sees
// the registration, the password and then exactly the action's messages.
struct action_case {
  const char* what;
  std::vector<std::string> args;
  std::string input;
  std::vector<std::string> sent;  // after REGISTER: and PASSWORD:
};

void PrintTo(const action_case& c, std::ostream* os) { *os << c.what; }

std::vector<action_case> action_cases() {
  return {
      {"off, fencer's form",
       {},
       "action=off\nplug=node1\npassword=" + pw + "\n",
       {"OFF:node1\n"}},
      {"on, old names among the fencer's own keys",
       {},
       "# from the fencer\n\nnodename=node9\nnodeid=3\naction=on\nport=node2\n"
       "passwd=" +
           pw + "\n",
       {"ON:node2\n"}},
      {"reboot, the last value of a key wins",
       {},
       "action=on\naction=reboot\nplug=x\nplug=node3\npassword=wrong\n"
       "password=" +
           pw + "\n",
       {"OFF:node3\n", "ON:node3\n"}},
      {"reboot by default",
       {},
       "plug=node4\npassword=" + pw + "\r\n",
       {"OFF:node4\n", "ON:node4\n"}},
      {"monitor", {}, "action=monitor\npassword=" + pw + "\n", {"STATUS:\n"}},
      {"password_script, its first line",
       {},
       "action=off\nplug=node5\npassword_script=printf '" + pw +
           "\\nsecond line'\n",
       {"OFF:node5\n"}},
      {"passwd_script",
       {},
       "action=monitor\npasswd_script=echo " + pw + "\n",
       {"STATUS:\n"}},
      {"short flags",
       {"-o", "off", "-n", "node6", "-p", pw},
       "",
       {"OFF:node6\n"}},
      {"long flags",
       {"--action=reboot", "--plug=node7", "--password-script=echo " + pw,
        "--login-timeout=2.5"},
       "",
       {"OFF:node7\n", "ON:node7\n"}},
      {"flags, standard input unread",
       {"-o", "monitor", "-p", pw},
       "action=off\nplug=node8\n",
       {"STATUS:\n"}},
      // The agent's input is not the script's: it reads nothing there.
      {"password_script, its input nothing",
       {"-o", "monitor",
        "--password-script=test \"$(readlink /proc/self/fd/0)\" = /dev/null && "
        "echo " +
            pw},
       "action=off\nplug=node8\n",
       {"STATUS:\n"}},
  };
}

class agent_action : public agent_test,
                     public testing::WithParamInterface<action_case> {};

TEST_P(agent_action, reaches_the_device) {
  const action_case& c = GetParam();
  server_run server = start_server();
  const finished f = run_agent(c.args, c.input);
  EXPECT_EQ(exit_description(f.status), "exit 0") << f.err;
  EXPECT_EQ(f.err, "");
  EXPECT_EQ(f.out, "");
  ASSERT_TRUE(wait_in_accept(server.pid));
  std::vector<std::string> shown = {"REGISTER:", "PASSWORD:"};
  shown.insert(shown.end(), c.sent.begin(), c.sent.end());
  EXPECT_EQ(server.trace(), link_trace(shown));
  server.stop();
}

INSTANTIATE_TEST_SUITE_P(each_action, agent_action,
                         testing::ValuesIn(action_cases()), named_by_what);

// Each failure is status 1 and one line on standard error that says what
// failed, and never the password; where the options are at fault, nothing
// is connected.
struct failure_case {
  const char* what;
  std::vector<std::string> args;
  std::string input;
  std::string report;
  std::vector<std::string> shown;  // the link, or none: never connected
};

void PrintTo(const failure_case& c, std::ostream* os) { *os << c.what; }

std::vector<failure_case> failure_cases() {
  const std::string off = "action=off\nplug=node1\n";
  return {
      {"wrong password",
       {},
       off + "password=not-" + pw + "\n",
       "REGISTER: refused (INVALID): wrong password?",
       {"REGISTER:"}},
      {"status",
       {},
       "action=status\nplug=node1\npassword=" + pw + "\n",
       "action: status is not supported: the device keeps no power state",
       {}},
      {"list",
       {"-o", "list", "-p", pw},
       "",
       "action: list is not supported: the device keeps no list of plugs",
       {}},
      {"unknown action",
       {"-o", "dance", "-p", pw},
       "",
       "action: unknown action",
       {}},
      {"no plug", {}, "action=off\npassword=" + pw + "\n", "plug: missing", {}},
      {"plug with a line break",
       {"-o", "on", "-n", "a\nON:b", "-p", pw},
       "",
       "plug: must be 1 to 1019 printable ASCII characters",
       {}},
      {"no password",
       {},
       off,
       "password: neither password nor "
       "password_script is given",
       {}},
      {"password too long",
       {},
       off + "password=" + std::string(1015, 'p') + "\n",
       "password: too long",
       {}},
      {"bad login_timeout",
       {},
       off + "password=" + pw + "\nlogin_timeout=0\n",
       "login_timeout: must be a number of seconds above 0, at most 3600",
       {}},
      {"script fails",
       {},
       off + "password_script=echo " + pw + "; exit 3\n",
       "password_script: did not exit with status 0",
       {}},
      {"script prints nothing",
       {},
       off + "password_script=true\n",
       "password_script: its first line is not 1 to 1014 printable ASCII "
       "characters",
       {}},
      {"script too slow",
       {},
       off + "login_timeout=0.3\npassword_script="
             "sleep 30\n",
       "password_script: did not finish within login_timeout",
       {}},
      {"argument after the flags",
       {"-o", "off", "node1"},
       "",
       "arguments: one is neither a flag nor a flag's value (see --help)",
       {}},
  };
}

class agent_failure : public agent_test,
                      public testing::WithParamInterface<failure_case> {};

TEST_P(agent_failure, is_one_line_and_status_1) {
  const failure_case& c = GetParam();
  server_run server = start_server();
  const finished f = run_agent(c.args, c.input);
  EXPECT_EQ(exit_description(f.status), "exit 1");
  EXPECT_EQ(f.err, "fence_sockdev: " + c.report + "\n");
  EXPECT_EQ(f.err.find(pw), std::string::npos);
  EXPECT_EQ(f.out, "");
  ASSERT_TRUE(wait_in_accept(server.pid));
  EXPECT_EQ(server.trace(), c.shown.empty() ? "" : link_trace(c.shown));
  server.stop();
}

INSTANTIATE_TEST_SUITE_P(each_failure, agent_failure,
                         testing::ValuesIn(failure_cases()), named_by_what);

// The description the fencer reads, with no device: the actions it may ask
// for and every option of the table under its key (old names marked).
TEST_F(agent_test, metadata_describes_actions_and_options_without_a_device) {
  const finished metadata = run_agent({}, "action=metadata\n");
  EXPECT_EQ(exit_description(metadata.status), "exit 0");
  EXPECT_EQ(metadata.out.rfind("<?xml version=\"1.0\" ?>\n<resource-agent "
                               "name=\"fence_sockdev\"",
                               0),
            0u)
      << metadata.out;
  EXPECT_NE(metadata.out.find("<action name=\"reboot\" />"), std::string::npos);
  EXPECT_EQ(metadata.out.find("\"status\""), std::string::npos);
  EXPECT_EQ(metadata.out.find("name=\"\""), std::string::npos);
  for (const char* parameter :
       {"<parameter name=\"plug\" unique=\"0\" required=\"0\" "
        "obsoletes=\"port\">",
        "<parameter name=\"port\" unique=\"0\" required=\"0\" "
        "deprecated=\"1\">",
        "<getopt mixed=\"-v, --verbose\" />",
        "<getopt mixed=\"-D, --debug-file=[file]\" />",
        "<getopt mixed=\"--login-timeout=[seconds]\" />"}) {
    EXPECT_NE(metadata.out.find(parameter), std::string::npos) << parameter;
  }
  EXPECT_EQ(run_agent({"-o", "meta-data"}).out, metadata.out);
}

TEST_F(agent_test, validate_all_checks_the_options_without_a_device) {
  const finished valid =
      run_agent({}, "action=validate-all\npassword=" + pw + "\nplug=n1\n");
  EXPECT_EQ(exit_description(valid.status), "exit 0") << valid.err;
  EXPECT_EQ(valid.err, "");
  const finished invalid = run_agent({"-o", "validate-all"});
  EXPECT_EQ(exit_description(invalid.status), "exit 1");
  EXPECT_EQ(invalid.err,
            "fence_sockdev: password: neither password nor password_script "
            "is given\n");
}

// A description that cannot be written is no success.
TEST_F(agent_test, metadata_into_a_closed_descriptor_is_status_1) {
  spawn_spec closed_output;  // no out_path: standard output stays closed
  closed_output.argv = {agent_binary, "-o", "metadata"};
  closed_output.in_path = "/dev/null";
  closed_output.err_path = scratch("metadata.err");
  EXPECT_EQ(exit_description(wait_exit(track(spawn(closed_output)))), "exit 1");
  EXPECT_EQ(read_file(scratch("metadata.err")),
            "fence_sockdev: standard output: Bad file descriptor\n");
}

TEST_F(agent_test, help_prints_the_usage_of_every_flag) {
  const finished help = run_agent({"--help"});
  EXPECT_EQ(exit_description(help.status), "exit 0");
  EXPECT_EQ(help.out.rfind("usage: fence_sockdev", 0), 0u);
  for (const char* flag :
       {"-o, --action=[action]", "--login-timeout=[seconds]", "-q, --quiet",
        "-V, --version", "[plug, old port]"}) {
    EXPECT_NE(help.out.find(flag), std::string::npos) << flag << help.out;
  }
}

// A password script is run to its end, however much it prints and whatever
// it leaves behind, and nothing of its process group outlives the agent.
// Each script writes its shell's pid, which is its group, to a file first.
TEST_F(agent_test, password_scripts_run_to_their_end_and_leave_nothing) {
  write_file(scratch("password"), pw + "\n");
  // The script's process group as the host numbers it (in a PID namespace
  // of its own, $$ is 1): the fifth field of a member's stat.
  const std::string mark =
      "cut -d' ' -f5 /proc/self/stat > " + scratch("group") + "; ";
  const struct script_case {
    const char* what;
    std::string script;
    std::string login_timeout;
    std::string report;  // "" when the agent must succeed
    int runs;
  } cases[] = {
      {"a second line", "echo " + pw + "; echo second", "5", "", 50},
      {"pages after the password",
       "cat " + scratch("password") + "; ls -l /usr/bin; ls -l /usr/bin", "5",
       "", 10},
      {"more after a pause", "echo " + pw + "; sleep 0.01; echo done", "5", "",
       10},
      // Exits at once, but its child holds the pipe: used at once all the
      // same (the time-out is far beyond the test's patience).
      {"a child left holding the output",
       "printf '" + pw + "'; sleep 600 & exit 0", "3600", "", 1},
      {"outlives login_timeout", "sleep 31.1; echo " + pw, "1",
       "password_script: did not finish within login_timeout", 1},
      {"fails after starting a child", "sleep 600 & echo " + pw + "; exit 4",
       "5", "password_script: did not exit with status 0", 1},
  };
  for (const script_case& c : cases) {
    SCOPED_TRACE(c.what);
    server_run server = start_server();
    for (int run = 0; run < c.runs; ++run) {
      const finished f =
          run_agent({}, "action=monitor\nlogin_timeout=" + c.login_timeout +
                            "\npassword_script=" + mark + c.script + "\n");
      if (c.report.empty()) {
        ASSERT_EQ(exit_description(f.status), "exit 0") << f.err;
        ASSERT_EQ(f.err, "");
      } else {
        ASSERT_EQ(exit_description(f.status), "exit 1");
        ASSERT_EQ(f.err, "fence_sockdev: " + c.report + "\n");
      }
      const pid_t group =
          static_cast<pid_t>(std::atoi(read_file(scratch("group")).c_str()));
      ASSERT_GT(group, 0);
      EXPECT_TRUE(wait_until([group] {
        return live_members_of_group(group).empty();
      })) << "left running in group "
          << group;
    }
    server.stop();
  }
}

// What a script starts in a session of its own, outside its process group,
// ends with the script all the same: the script runs as the first process
// of a PID namespace of its own.
TEST_F(agent_test, a_password_scripts_setsid_child_ends_with_it) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "only root gets a PID namespace for the script; "
                    "elsewhere what leaves its group with setsid may outlive "
                    "the agent, as its manual page says";
  }
  server_run server = start_server();
  const std::string lasting = "sleep 600.25";
  // The script waits until its child has its own session, then ends.
  const std::string left = scratch("left");
  const finished f = run_agent(
      {}, "action=monitor\npassword_script=(setsid sh -c 'touch " + left +
              "; exec " + lasting + "' > /dev/null 2>&1 < /dev/null &); " +
              "while [ ! -e " + left + " ]; do sleep 0.01; done; echo " + pw +
              "\n");
  ASSERT_EQ(exit_description(f.status), "exit 0") << f.err;
  const auto still_running = [&lasting] {
    return !processes_running(lasting).empty();
  };
  EXPECT_TRUE(wait_until([&] { return !still_running(); }))
      << "left running: " << lasting;
  server.stop();
}

// login_timeout is one deadline for the whole action: a reboot against a
// device that answers each message 0.4 s late takes four replies, 1.6 s, and
// fails with login_timeout=1 though no single reply took 1 s. The script's
// time counts too.
TEST_F(agent_test, login_timeout_bounds_the_whole_action) {
  const int listener = bind_at_path();
  ASSERT_GE(listener, 0);
  ASSERT_EQ(listen(listener, 5), 0);
  track(fork_as(-1, [listener] {
    for (;;) {
      const int link = accept(listener, nullptr, nullptr);
      char buffer[1024];
      while (read(link, buffer, sizeof buffer) > 0) {
        const timespec late{0, 400 * 1000 * 1000};
        nanosleep(&late, nullptr);
        if (::send(link, "OK\n", 3, MSG_NOSIGNAL) != 3) break;
      }
      ::close(link);
    }
  }));
  ::close(listener);
  for (const std::string& password :
       {"password=" + pw, "password_script=sleep 0.5; echo " + pw}) {
    SCOPED_TRACE(password);
    const finished f = run_agent(
        {}, "action=reboot\nplug=node1\nlogin_timeout=1\n" + password + "\n");
    EXPECT_EQ(exit_description(f.status), "exit 1");
    EXPECT_NE(f.err.find("login_timeout"), std::string::npos) << f.err;
    EXPECT_EQ(std::count(f.err.begin(), f.err.end(), '\n'), 1) << f.err;
  }
  // With time enough, the same device serves the whole reboot.
  const finished g = run_agent(
      {}, "action=reboot\nplug=node1\nlogin_timeout=10\npassword=" + pw + "\n");
  EXPECT_EQ(exit_description(g.status), "exit 0") << g.err;
}

// A flag that is not taken is named without its value, which may be the
// password.
TEST_F(agent_test, bad_flags_are_named_without_their_values) {
  const struct {
    std::vector<std::string> args;
    std::string report;
  } cases[] = {
      {{"--pass=S3CRET", "-o", "monitor"},
       "--pass: unknown, ambiguous or given a value it does not take"},
      {{"--passwd=S3CRET"},
       "--passwd: unknown, ambiguous or given a value it does not take"},
      {{"--help=S3CRET"},
       "--help: unknown, ambiguous or given a value it does not take"},
      {{"-o", "monitor", "-xS3CRET"}, "-x: unknown flag"},
      {{"-o", "monitor", "-p"}, "-p: needs a value"},
      {{"-o", "monitor", "--password"}, "--password: needs a value"},
  };
  for (const auto& c : cases) {
    const finished f = run_agent(c.args);
    EXPECT_EQ(exit_description(f.status), "exit 1");
    EXPECT_EQ(f.err, "fence_sockdev: " + c.report + " (see --help)\n");
    EXPECT_EQ(f.out, "");
  }
}

// Up to 64 KiB of options are read, however the lines fall.
TEST_F(agent_test, options_of_64_kib_are_taken_and_more_refused) {
  server_run server = start_server();
  const std::string lines = "action=monitor\npassword=" + pw + "\n#";
  const std::string exactly =
      lines + std::string(64 * 1024 - lines.size() - 1, 'x') + "\n";
  ASSERT_EQ(exactly.size(), 64u * 1024);
  const finished f = run_agent({}, exactly);
  EXPECT_EQ(exit_description(f.status), "exit 0") << f.err;
  const finished g = run_agent({}, exactly + "\n");
  EXPECT_EQ(exit_description(g.status), "exit 1");
  EXPECT_EQ(g.err,
            "fence_sockdev: standard input: more than 64 KiB of options\n");
}

// The description into a pipe nobody reads is a failure, status 1, never
// the end of the agent by the broken-pipe signal.
TEST_F(agent_test, metadata_into_a_closed_pipe_is_status_1) {
  const pipe_ends gone = make_pipe();
  ::close(gone.read);
  const int null = open_null();
  const int err = open_output(scratch("metadata.err"));
  spawn_spec launch;
  launch.argv = {agent_binary, "-o", "metadata"};
  launch.fds = {null, gone.write, err};
  EXPECT_EQ(exit_description(wait_exit(track(spawn(launch)))), "exit 1");
  ::close(gone.write);
  ::close(null);
  ::close(err);
  EXPECT_EQ(read_file(scratch("metadata.err")),
            "fence_sockdev: standard output: Broken pipe\n");
}

// --verbose shows each exchange on standard error as the device's trace
// shows the message, the password never; --debug-file appends the same to
// a file; --quiet leaves out the failure's line, not the status.
TEST_F(agent_test, verbose_and_debug_file_show_each_exchange_but_the_password) {
  server_run server = start_server();
  const std::string log = scratch("agent.log");
  const finished f = run_agent({}, "action=reboot\nplug=node1\npassword=" + pw +
                                       "\nverbose\ndebug_file=" + log + "\n");
  EXPECT_EQ(exit_description(f.status), "exit 0") << f.err;
  const std::string noted =
      "fence_sockdev: sent REGISTER:, got OK\n"
      "fence_sockdev: sent PASSWORD:, got OK\n"
      "fence_sockdev: sent OFF:node1, got OK\n"
      "fence_sockdev: sent ON:node1, got OK\n";
  EXPECT_EQ(f.err, noted);
  EXPECT_EQ(read_file(log), noted);
  // A plug that holds the password is masked as the trace masks it; the
  // failure goes to the file too, and -q keeps it off standard error.
  const finished masked =
      run_agent({"-q", "-D", log, "-o", "off", "-n", "x" + pw, "-p", "wrong"});
  EXPECT_EQ(exit_description(masked.status), "exit 1");
  EXPECT_EQ(masked.err, "");
  EXPECT_EQ(
      read_file(log),
      noted +
          "fence_sockdev: sent REGISTER:, got INVALID\n"
          "fence_sockdev: REGISTER: refused (INVALID): wrong password?\n");
  const finished plug_masked =
      run_agent({"-v", "-o", "off", "-n", "x" + pw + "y", "-p", pw});
  EXPECT_EQ(plug_masked.err.find(pw), std::string::npos) << plug_masked.err;
  EXPECT_NE(plug_masked.err.find("sent OFF:x********y, got OK"),
            std::string::npos)
      << plug_masked.err;
  server.stop();
}

// What a fence agent's users expect besides: the version, a warning that
// names an unknown key (never its value), and keys written with '-'.
TEST_F(agent_test, version_unknown_keys_and_dashed_keys) {
  const finished version = run_agent({"-V"});
  EXPECT_EQ(exit_description(version.status), "exit 0");
  EXPECT_EQ(version.out.rfind("fence_sockdev ", 0), 0u) << version.out;
  const finished unknown = run_agent(
      {}, "action=validate-all\npassword=p\nsecret_key=hunter2\nnodename=n\n");
  EXPECT_EQ(exit_description(unknown.status), "exit 0");
  EXPECT_EQ(unknown.err,
            "fence_sockdev: secret_key: not an option of this agent, "
            "ignored\n");
  server_run server = start_server();
  const finished dashed = run_agent(
      {}, "action=monitor\npassword-script=echo " + pw + "\nlogin-timeout=3\n");
  EXPECT_EQ(exit_description(dashed.status), "exit 0") << dashed.err;
  EXPECT_EQ(dashed.err, "");
  server.stop();
}

// A line mis-keyed on standard input may hold the password: it is said to
// be no key=value line, never shown.
TEST_F(agent_test, a_mis_keyed_line_is_never_shown) {
  const std::string secret = "S3cretPW";
  for (const std::string& line : {"password " + secret, "password:" + secret,
                                  secret, "pass word=" + secret}) {
    SCOPED_TRACE(line);
    const finished f = run_agent({}, "action=monitor\n" + line + "\n");
    EXPECT_EQ(exit_description(f.status), "exit 1");
    EXPECT_EQ(f.err,
              "fence_sockdev: standard input: a line that is not key=value, "
              "ignored\n"
              "fence_sockdev: password: neither password nor password_script "
              "is given\n");
    EXPECT_EQ(f.out.find(secret), std::string::npos);
  }
}

// A FIFO as debug_file (anyone can make one in /tmp) would hold the agent
// at open past any deadline: refused at once, as is anything but a regular
// file or a terminal.
TEST_F(agent_test, debug_file_must_be_a_regular_file_or_a_terminal) {
  ASSERT_EQ(mkfifo(scratch("fifo").c_str(), 0600), 0);
  for (const std::string& path : {scratch("fifo"), "/tmp"s, "/dev/null"s}) {
    SCOPED_TRACE(path);
    const finished f = run_agent(
        {}, "action=monitor\npassword=p\nlogin_timeout=1\ndebug_file=" + path +
                "\n");
    EXPECT_EQ(exit_description(f.status), "exit 1");
    EXPECT_EQ(f.err, path == "/tmp"
                         ? "fence_sockdev: debug_file: Is a directory\n"
                         : "fence_sockdev: debug_file: neither a regular file "
                           "nor a terminal\n");
  }
}

// Root's exchanges go only into a file of root's (or of the agent's own
// user) with no second name: not into a 0666 file another user made in
// /tmp, nor through a hard link into a file of root's elsewhere (possible
// for anyone where fs.protected_hardlinks is 0). Nothing is written to
// either.
TEST_F(agent_test, debug_file_must_be_ours_with_one_name) {
  struct trial {
    std::string path;
    std::string said;
  };
  std::vector<trial> trials;
  const std::string kept = scratch("roots.log");
  write_file(kept, "root's own\n");
  ASSERT_EQ(link(kept.c_str(), scratch("linked.log").c_str()), 0);
  trials.push_back({scratch("linked.log"),
                    "fence_sockdev: debug_file: has more than one name (a "
                    "hard link)\n"});
  if (geteuid() == 0) {
    const std::string theirs = scratch("fence.log");
    write_file(theirs, "");
    ASSERT_EQ(chmod(theirs.c_str(), 0666), 0);
    ASSERT_EQ(chown(theirs.c_str(), nobody_uid, nobody_uid), 0);
    trials.push_back({theirs,
                      "fence_sockdev: debug_file: belongs neither to root nor "
                      "to this user\n"});
  }
  for (const trial& t : trials) {
    SCOPED_TRACE(t.path);
    const finished f = run_agent(
        {}, "action=monitor\npassword=p\nlogin_timeout=1\ndebug_file=" +
                t.path + "\n");
    EXPECT_EQ(exit_description(f.status), "exit 1");
    EXPECT_EQ(f.err, t.said);
  }
  EXPECT_EQ(read_file(kept), "root's own\n");
  if (geteuid() == 0) {
    EXPECT_EQ(read_file(scratch("fence.log")), "");
  }
}
// A link at the rendezvous path to another root daemon's socket gets no
// connection at all: the password would go to that daemon, and its "OK"
// would be taken for a switch.
TEST_F(agent_test, a_link_at_the_path_is_not_followed) {
  const int other = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
  ASSERT_GE(other, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string target = scratch("another-daemon.socket");
  std::strcpy(address.sun_path, target.c_str());
  ASSERT_EQ(
      bind(other, reinterpret_cast<const sockaddr*>(&address), sizeof address),
      0);
  ASSERT_EQ(listen(other, 5), 0);
  ASSERT_EQ(symlink(target.c_str(), "/tmp/stonith.socket"), 0);
  const finished f = run_agent({"-o", "off", "-n", "node1", "-p", pw});
  EXPECT_EQ(exit_description(f.status), "exit 1");
  EXPECT_EQ(f.err,
            "fence_sockdev: connect: the device's path is a symbolic link, "
            "which is not followed\n");
  EXPECT_LT(accept(other, nullptr, nullptr), 0) << "the agent connected";
  EXPECT_EQ(errno, EAGAIN);
  close(other);
}

// A device at a path of its own (one of several, each with its socket):
// reached there, held to the same rule as the rendezvous path, and never
// looked for at the rendezvous path instead.
TEST_F(agent_test, socket_names_a_device_at_another_path) {
  server_run server = start_server();
  const std::string moved = scratch("psu1.socket");
  ASSERT_EQ(rename("/tmp/stonith.socket", moved.c_str()), 0);
  const finished f =
      run_agent({"-o", "off", "-n", "node1", "-p", pw, "--socket=" + moved});
  EXPECT_EQ(exit_description(f.status), "exit 0") << f.err;
  ASSERT_TRUE(wait_in_accept(server.pid));
  EXPECT_EQ(server.trace(),
            link_trace({"REGISTER:", "PASSWORD:", "OFF:node1\n"}));
  const finished by_key = run_agent(
      {}, "action=monitor\nsocket=" + moved + "\npassword=" + pw + "\n");
  EXPECT_EQ(exit_description(by_key.status), "exit 0") << by_key.err;

  const finished default_path = run_agent({"-o", "monitor", "-p", pw});
  EXPECT_EQ(default_path.err,
            "fence_sockdev: connect: No such file or directory\n");
  const std::string link = scratch("psu1-link.socket");
  ASSERT_EQ(symlink(moved.c_str(), link.c_str()), 0);
  const finished through_link =
      run_agent({"-o", "monitor", "-p", pw, "--socket", link});
  EXPECT_EQ(through_link.err,
            "fence_sockdev: connect: the device's path is a symbolic link, "
            "which is not followed\n");
  const finished relative =
      run_agent({"-o", "monitor", "-p", pw, "-s", "psu1.socket"});
  EXPECT_EQ(exit_description(relative.status), "exit 1");
  EXPECT_EQ(relative.err, "fence_sockdev: socket: must be an absolute path\n");
  server.stop();
}

TEST_F(agent_test, no_device_listening_fails_at_connect) {
  const finished f = run_agent({"-o", "monitor", "-p", pw});
  EXPECT_EQ(exit_description(f.status), "exit 1");
  EXPECT_EQ(f.err, "fence_sockdev: connect: No such file or directory\n");
}

// Another peer holds the device's one link: the agent gives up after
// login_timeout instead of waiting until the fencer kills it.
TEST_F(agent_test, busy_device_fails_within_login_timeout) {
  server_run server = start_server();
  peer holder;
  authenticate(holder);
  const finished f =
      run_agent({"-o", "off", "-n", "node1", "-p", pw, "--login-timeout=0.5"});
  EXPECT_EQ(exit_description(f.status), "exit 1");
  EXPECT_EQ(f.err,
            "fence_sockdev: REGISTER: no reply within login_timeout (the "
            "device is busy with another link, or stuck)\n");
  // And with the listen queue full, the connection itself is bounded.
  std::vector<int> queued;
  for (;;) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    const sockaddr_un address = socket_address();
    queued.push_back(fd);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address),
                sizeof address) != 0) {
      ASSERT_EQ(errno, EAGAIN);
      break;
    }
    ASSERT_LT(queued.size(), 100u);
  }
  const finished g =
      run_agent({"-o", "monitor", "-p", pw, "--login-timeout=0.5"});
  EXPECT_EQ(exit_description(g.status), "exit 1");
  EXPECT_EQ(g.err, "fence_sockdev: connect: the device's queue stayed full\n");
  for (int fd : queued) close(fd);
}

// An impostor of another user at the path gets not even a connection: its
// socket file is not root's, nor ours. The first link it takes is the
// test's own, which sends nothing.
TEST_F(agent_test, impostor_of_another_user_gets_nothing) {
  const std::string why = why_no_other_user();
  if (!why.empty()) GTEST_SKIP() << why;
  const int heard = start_impostor();
  const finished f = run_agent({"-o", "off", "-n", "node1", "-p", pw});
  EXPECT_EQ(exit_description(f.status), "exit 1");
  EXPECT_EQ(f.err,
            "fence_sockdev: untrusted server: the device's socket belongs "
            "neither to root nor to this user\n");
  { peer first_link; }
  EXPECT_EQ(read_until(heard, "\n"), "0\n");
  close(heard);
}

}  // namespace
}  // namespace device_test
