// The whole-process cost of one reboot through the fence agent (start,
// connect, four round trips, exit) against the console client making the
// same four exchanges, against the start-up alone of `python3 -c pass` (the
// usual language of fence agents) and against `true` (a bare exec), all in
// the same run against the real server, rounds alternating their order.
//
//   build/bench/agent_cost [rounds]
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/support.h"
#include "tests/support/isolation.h"
#include "tests/support/process.h"

namespace {

using namespace device_bench;

constexpr char python_path[] = "/usr/bin/python3";

struct cost {
  double cpu_ms = 0;
  double wall_ms = 0;
};

cost reap(pid_t pid, double started_ms) {
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    die("a measured run failed");
  }
  cost c;
  c.wall_ms = now_ms() - started_ms;
  c.cpu_ms = cpu_ms(usage);
  return c;
}

// A program with standard input from a file and output to /dev/null.
cost run_on_file(const std::vector<std::string>& argv, const char* input) {
  device_test::spawn_spec launch;
  launch.argv = argv;
  const int in = device_test::open_input(input);
  const int out = device_test::open_null();
  launch.fds = {in, out, 2};
  const double started = now_ms();
  const pid_t pid = device_test::spawn(launch);
  close(in);
  close(out);
  return reap(pid, started);
}

// The client, fed one line at a time, each after the reply to the one
// before: the four exchanges of a reboot.
cost client_reboot() {
  const std::vector<std::string> lines = {device_test::registration,
                                          device_test::password_message,
                                          "OFF:node1\n", "ON:node1\n"};
  const device_test::pipe_ends in = device_test::make_pipe();
  const device_test::pipe_ends out = device_test::make_pipe();
  device_test::spawn_spec launch;
  launch.argv = {CLIENT_BINARY};
  launch.fds = {in.read, out.write, 2};
  const double started = now_ms();
  const pid_t pid = device_test::spawn(launch);
  close(in.read);
  close(out.write);
  for (const std::string& line : lines) {
    if (write(in.write, line.data(), line.size()) < 0) die("write");
    if (device_test::read_until(out.read, "\n").empty()) die("reply");
  }
  close(in.write);
  const cost c = reap(pid, started);
  close(out.read);
  return c;
}

struct series {
  std::vector<double> cpu, wall;
  void add(const cost& c) {
    cpu.push_back(c.cpu_ms);
    wall.push_back(c.wall_ms);
  }
};

void report(const char* what, const series& s, const series& agent) {
  std::printf("%-36s wall %6.2f ms  cpu %6.2f ms  agent/this wall %.3f\n", what,
              median(s.wall), median(s.cpu),
              median(agent.wall) / median(s.wall));
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 201;
  const std::string why = device_test::enter_private_tmp();
  if (!why.empty()) {
    std::fprintf(stderr, "agent_cost: %s\n", why.c_str());
    return 77;
  }
  // The system's interpreter, as a fence agent's "#!/usr/bin/python3" runs
  // it (not a wrapper that PATH may put first).
  const bool have_python = access(python_path, X_OK) == 0;
  device_test::write_file("/tmp/agent.input",
                          std::string("action=reboot\nplug=node1\npassword=") +
                              test_password + "\nnodename=node2\n");
  device_test::write_file("/tmp/empty.input", "");
  const pid_t server = start_listening(SERVER_BINARY, "/tmp/agent_cost.trace");

  series agent, client, python, bare;
  const auto run_agent = [&] {
    agent.add(run_on_file({AGENT_BINARY}, "/tmp/agent.input"));
  };
  const auto run_client = [&] { client.add(client_reboot()); };
  const auto run_python = [&] {
    if (have_python) {
      python.add(run_on_file({python_path, "-c", "pass"}, "/tmp/empty.input"));
    }
  };
  const auto run_bare = [&] {
    bare.add(run_on_file({"/bin/true"}, "/tmp/empty.input"));
  };
  for (int round = 0; round < rounds; ++round) {
    if (round % 2 == 0) {
      run_agent(), run_client(), run_python(), run_bare();
    } else {
      run_bare(), run_python(), run_client(), run_agent();
    }
  }
  kill(server, SIGKILL);
  waitpid(server, nullptr, 0);
  std::printf("%d rounds; medians per run, from fork to reaped\n", rounds);
  report("fence_sockdev, reboot", agent, agent);
  report("client, the same 4 exchanges", client, agent);
  if (have_python) report("/usr/bin/python3 -c pass (start-up)", python, agent);
  report("/bin/true (a bare exec)", bare, agent);
  return 0;
}
