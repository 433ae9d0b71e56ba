// Peak resident memory of the server and the client, and the whole-process
// cost of the client relaying a file, each against a minimal C program that
// makes the same calls (baseline_responder.c, baseline_relay.c), measured
// the same way in the same run, rounds alternating which goes first.
//
//   build/bench/footprint [chunks] [rounds]
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <limits.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/support.h"
#include "tests/support/isolation.h"
#include "tests/support/process.h"

namespace {

using namespace device_bench;

constexpr char trace_path[] = "/tmp/footprint.trace";

struct cost {
  double peak_kib = 0;
  double cpu_ms = 0;
  double wall_ms = 0;
};

// The process's own high-water mark of resident memory. (The rusage of a
// child would also count what the forking parent had before exec.)
double peak_kib(pid_t pid) {
  return static_cast<double>(device_test::proc_status_kib(pid, "VmHWM"));
}

bool runs(pid_t pid, const char* program) {
  char want[PATH_MAX], have[PATH_MAX];
  if (realpath(program, want) == nullptr) return false;
  const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
  const ssize_t n = readlink(exe.c_str(), have, sizeof have - 1);
  if (n < 0) return false;
  have[n] = '\0';
  return std::strcmp(want, have) == 0;
}

// Waits for the child, keeping the highest high-water mark read while it ran
// `program` (before exec it is still a copy of this process).
cost reap(pid_t pid, double started_ms, double peak, const char* program) {
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, WNOHANG, &usage) == 0) {
    if (program != nullptr && runs(pid, program)) {
      peak = std::max(peak, peak_kib(pid));
    }
    usleep(200);
  }
  cost c;
  c.wall_ms = now_ms() - started_ms;
  c.peak_kib = peak;
  c.cpu_ms = cpu_ms(usage);
  return c;
}

// A few links of a full session each, then the server is ended.
cost server_peak(const char* program, int round_trips) {
  const double started = now_ms();
  const pid_t pid = start_listening(program, trace_path);
  for (int link = 0; link < 3; ++link) {
    const int fd = open_authenticated_link();
    for (int i = 0; i < round_trips; ++i) exchange(fd, "STATUS:\n");
    close(fd);
  }
  device_test::wait_in_accept(pid);
  const double peak = peak_kib(pid);
  kill(pid, SIGTERM);
  return reap(pid, started, peak, nullptr);
}

// The relay of a file of `chunks` chunks of 1024 bytes to the real server.
cost relay_cost(const char* relay) {
  const pid_t server = start_listening(SERVER_BINARY, trace_path);
  device_test::spawn_spec launch;
  launch.argv = {relay};
  const int in = device_test::open_input("/tmp/footprint.input");
  const int out = device_test::open_null();
  launch.fds = {in, out, 2};
  const double started = now_ms();
  const pid_t pid = device_test::spawn(launch);
  close(in);
  close(out);
  const cost c = reap(pid, started, 0, relay);
  kill(server, SIGKILL);
  waitpid(server, nullptr, 0);
  return c;
}

struct series {
  std::vector<double> peak, cpu, wall;
  void add(const cost& c) {
    peak.push_back(c.peak_kib);
    cpu.push_back(c.cpu_ms);
    wall.push_back(c.wall_ms);
  }
};

void report(const char* what, const series& ours, const series& floor,
            bool with_time) {
  std::printf("%-28s peak %6.0f KiB vs %6.0f KiB  ratio %.3f\n", what,
              median(ours.peak), median(floor.peak),
              median(ours.peak) / median(floor.peak));
  if (with_time) {
    std::printf("%-28s cpu %7.1f ms vs %7.1f ms  ratio %.3f\n", "",
                median(ours.cpu), median(floor.cpu),
                median(ours.cpu) / median(floor.cpu));
    std::printf("%-28s wall %6.1f ms vs %7.1f ms  ratio %.3f\n", "",
                median(ours.wall), median(floor.wall),
                median(ours.wall) / median(floor.wall));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int chunks = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
  const std::string why = device_test::enter_private_tmp();
  if (!why.empty()) {
    std::fprintf(stderr, "footprint: %s\n", why.c_str());
    return 77;
  }
  // Chunks of 1024 bytes, each a status request padded with blanks.
  std::string chunk = "STATUS:" + std::string(1016, ' ') + "\n";
  std::string input;
  for (int i = 0; i < chunks; ++i) input += chunk;
  device_test::write_file("/tmp/footprint.input", input);
  input = std::string();

  series server, responder, client, relay;
  for (int round = 0; round < rounds; ++round) {
    if (round % 2 == 0) {
      server.add(server_peak(SERVER_BINARY, chunks));
      responder.add(server_peak(BASELINE_RESPONDER, chunks));
      client.add(relay_cost(CLIENT_BINARY));
      relay.add(relay_cost(BASELINE_RELAY));
    } else {
      responder.add(server_peak(BASELINE_RESPONDER, chunks));
      server.add(server_peak(SERVER_BINARY, chunks));
      relay.add(relay_cost(BASELINE_RELAY));
      client.add(relay_cost(CLIENT_BINARY));
    }
  }
  std::printf("%d rounds; medians; ours vs the minimal C program\n", rounds);
  report("server (3 links)", server, responder, false);
  report("client (file of chunks)", client, relay, true);
  std::printf("client relayed %d chunks of 1024 bytes\n", chunks);
  return 0;
}
