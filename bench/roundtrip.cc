// Round trips per second through the real server, its trace going to a file,
// against a bare AF_UNIX responder that only answers, driven the same way in
// the same run. Rounds alternate which goes first; the report is the median
// of the per-round ratios.
//
//   build/bench/roundtrip [round_trips_per_run] [rounds]
//
// Both run at the rendezvous path inside a private /tmp, so a device server
// that really runs on the machine is never disturbed. The driver and the
// responder under test are pinned to two CPUs, the same two for both, so
// that neither side is measured with the other's scheduling luck.
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/support.h"
#include "tests/support/isolation.h"

namespace {

using namespace device_bench;

constexpr char trace_path[] = "/tmp/roundtrip.trace";

constexpr std::size_t driver_cpu = 0;
constexpr std::size_t responder_cpu = 1;

void pin(pid_t pid, std::size_t cpu) {
  if (sysconf(_SC_NPROCESSORS_ONLN) < 2) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  sched_setaffinity(pid, sizeof set, &set);
}

// Answers every read with one write of "OK\n", on one link, and nothing more.
pid_t start_bare_responder() {
  const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  unlink(socket_path);
  const sockaddr_un a = device_test::socket_address();
  if (bind(listener, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
      listen(listener, 5) != 0) {
    die("bare responder");
  }
  const pid_t pid = fork();
  if (pid == 0) {
    pin(0, responder_cpu);
    const int link = accept(listener, nullptr, nullptr);
    char buffer[1025];
    while (read(link, buffer, 1024) > 0) {
      (void)send(link, "OK\n", 3, MSG_NOSIGNAL);
    }
    _exit(0);
  }
  close(listener);
  return pid;
}

// Registers, then times `count` status round trips on one link.
double round_trips_per_second(long count) {
  const int fd = open_authenticated_link();
  timespec start{}, end{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (long i = 0; i < count; ++i) exchange(fd, "STATUS:\n");
  clock_gettime(CLOCK_MONOTONIC, &end);
  close(fd);
  const double seconds = static_cast<double>(end.tv_sec - start.tv_sec) +
                         static_cast<double>(end.tv_nsec - start.tv_nsec) / 1e9;
  return static_cast<double>(count) / seconds;
}

void stop(pid_t pid) {
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

double run_bare(long count) {
  const pid_t pid = start_bare_responder();
  const double rate = round_trips_per_second(count);
  waitpid(pid, nullptr, 0);
  return rate;
}

double run_server(const char* server, long count) {
  const pid_t pid = start_listening(server, trace_path);
  pin(pid, responder_cpu);
  const double rate = round_trips_per_second(count);
  stop(pid);
  return rate;
}

}  // namespace

int main(int argc, char** argv) {
  const long count = argc > 1 ? std::atol(argv[1]) : 50000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 21;
  const std::string why = device_test::enter_private_tmp();
  if (!why.empty()) {
    std::fprintf(stderr, "roundtrip: %s\n", why.c_str());
    return 77;
  }
  pin(0, driver_cpu);
  std::printf("%ld round trips a run, %d rounds, on one link each\n", count,
              rounds);
  std::printf("%5s %16s %16s %8s\n", "round", "bare (trips/s)",
              "server (trips/s)", "ratio");
  std::vector<double> ratios, bare_rates, server_rates;
  for (int round = 0; round < rounds; ++round) {
    double bare = 0, server = 0;
    if (round % 2 == 0) {
      bare = run_bare(count);
      server = run_server(SERVER_BINARY, count);
    } else {
      server = run_server(SERVER_BINARY, count);
      bare = run_bare(count);
    }
    bare_rates.push_back(bare);
    server_rates.push_back(server);
    ratios.push_back(server / bare);
    std::printf("%5d %16.0f %16.0f %8.3f\n", round + 1, bare, server,
                server / bare);
  }
  std::printf("median: bare %.0f/s, server %.0f/s, ratio %.3f\n",
              median(bare_rates), median(server_rates), median(ratios));
  return 0;
}
