// The first-run demonstration of README.md, run on the programs already
// built, in a private /tmp.
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "tests/support/harness.h"

#if !defined(DEMO_SCRIPT) || !defined(BUILD_DIR)
#error "DEMO_SCRIPT and BUILD_DIR must name the demonstration and its build"
#endif

namespace device_test {
namespace {

// Runs the demonstration script as a child and checks two outcomes: a full session that leaves no
// server or socket file behind, and a refusal when a server is already listening. run_demo sends
// the script's output to a scratch file and waits for it to exit, so output() has something to
// read only after that call. servers_running_here walks /proc and compares links read by
// link_target, which gives "" for a link it cannot read.
std::string link_target(const std::string& path) {
  char buffer[PATH_MAX];
  const ssize_t n = readlink(path.c_str(), buffer, sizeof buffer);
  return n < 0 ? "" : std::string(buffer, static_cast<std::size_t>(n));
}

// Servers of this build that run in this test's mount namespace.
int servers_running_here() {
  char resolved[PATH_MAX];
  // The exe links in /proc hold resolved paths, so the build's path must be resolved before
  // comparing. The -1 makes a check for 0 fail instead of passing with nothing counted.
  if (realpath(server_binary, resolved) == nullptr) return -1;
  const std::string server = resolved;
  const std::string here = link_target("/proc/self/ns/mnt");
  int count = 0;
  DIR* proc = opendir("/proc");
  while (dirent* entry = readdir(proc)) {
    const std::string pid = entry->d_name;
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that ends during the scan yields "" and so never matches. Comparing namespaces
    // leaves out servers of the same build started by tests running elsewhere.
    if (link_target("/proc/" + pid + "/exe") == server &&
        link_target("/proc/" + pid + "/ns/mnt") == here) {
      ++count;
    }
  }
  closedir(proc);
  return count;
}

class demo_test : public end_to_end_test {
 protected:
  int run_demo() {
    spawn_spec launch;
    launch.argv = {DEMO_SCRIPT};
    launch.set_env = {"DEMO_NO_BUILD=1",
                      std::string("DEMO_BUILD_DIR=") + BUILD_DIR};
    const int null = open_null();
    const int out = open_output(scratch("demo.out"));
    // Standard output and error share one file, so output() also holds the script's error
    // messages.
    launch.fds = {null, out, out};
    const pid_t pid = track(spawn(launch));
    close(null);
    close(out);
    return wait_exit(pid);
  }
  std::string output() { return read_file(scratch("demo.out")); }
};

TEST_F(demo_test, shows_every_reply_and_the_trace_then_stops_its_server) {
  const int status = run_demo();
  ASSERT_EQ(exit_description(status), "exit 0") << output();
  const std::string out = output();
  for (const char* line :
       {"STATUS:                    INVALID   refused: not registered yet",
        "REGISTER:<password>        OK        registered",
        "PASSWORD:not-the-password  INVALID   refused: wrong password",
        "PASSWORD:<password>        OK        authenticated",
        "ON:                        OK", "OFF:                       OK",
        "  Link established...\n  ---> 'STATUS:\n  '\n  ---> 'REGISTER:'\n"
        "  ---> 'PASSWORD:'\n  ---> 'PASSWORD:'\n",
        "  Link closed\n"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\nin:\n" << out;
  }
  EXPECT_EQ(servers_running_here(), 0);
  EXPECT_NE(access(socket_path, F_OK), 0) << "socket file left behind";
}

TEST_F(demo_test, leaves_a_running_server_alone) {
  server_run server = start_server();
  const int status = run_demo();
  EXPECT_EQ(exit_description(status), "exit 1") << output();
  EXPECT_NE(output().find("already listening at /tmp/stonith.socket"),
            std::string::npos)
      << output();
  // Not even a connection: the running server has traced nothing.
  EXPECT_EQ(server.trace(), "");
  // Connect only after the trace check, since this link adds its own lines to the trace. INVALID
  // shows the server still answers and nobody has registered.
  peer link;
  EXPECT_EQ(link.exchange("STATUS:\n"), "INVALID\n");
}

}  // namespace
}  // namespace device_test
