/*
 * Starts a server process, opens a link to it and drives that link one blocking write and read at
 * a time, with small helpers for summarising times. A server has to be accepting before a link is
 * opened, and a failure in any of these steps ends the benchmark through die.
 */
#include "bench/support.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/support/process.h"

namespace device_bench {

void die(const char* what) {
  std::perror(what);
  std::exit(1);
}

pid_t start_listening(const char* program, const char* trace_path) {
  device_test::spawn_spec launch;
  launch.argv = {program};
  launch.set_env = {std::string("DEVICE_PASSWORD=") + test_password};
  const int out = device_test::open_output(trace_path);
  launch.fds = {-1, out, 2};
  const pid_t pid = device_test::spawn(launch);
  close(out);
  // Without this wait a caller could connect before the socket is listening and die there.
  if (!device_test::wait_in_accept(pid)) die(program);
  return pid;
}

int open_authenticated_link() {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un address = device_test::socket_address();
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address),
              sizeof address) != 0) {
    die("connect");
  }
  // Registration goes first because the protocol takes the password only on a registered link.
  exchange(fd, device_test::registration);
  exchange(fd, device_test::password_message);
  return fd;
}

void exchange(int fd, std::string_view message) {
  char reply[1024];
  // One byte of reply is enough and its text is not examined; end of file counts as failure.
  if (write(fd, message.data(), message.size()) < 0 ||
      read(fd, reply, sizeof reply) <= 0) {
    die("round trip");
  }
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  // An even count averages the two middle values: 1, 2, 3, 10 gives 2.5.
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double now_ms() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) * 1e3 +
         static_cast<double>(t.tv_nsec) / 1e6;
}

double cpu_ms(const rusage& usage) {
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) *
             1e3 +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) /
             1e3;
}

}  // namespace device_bench
