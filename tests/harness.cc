#include "tests/harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "tests/isolation.h"

#ifndef SERVER_BINARY
#error "SERVER_BINARY must name the server program under test"
#endif

namespace device_test {

namespace {

// Far beyond any normal delay, even under the sanitizers: reaching it means
// the process is stuck, never that it is slow.
constexpr int patience_ms = 30000;

void sleep_ms(long ms) {
  timespec t{ms / 1000, (ms % 1000) * 1000000};
  nanosleep(&t, nullptr);
}

// The number of the system call the process sleeps in, or -1 when it is
// running, or -2 when it has gone.
long sleeping_syscall(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return -2;
  // The state follows the parenthesised command name.
  const auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return -2;
  const char state = line[close + 2];
  if (state == 'Z' || state == 'X') return -2;
  if (state != 'S') return -1;
  std::ifstream syscall_file("/proc/" + std::to_string(pid) + "/syscall");
  std::string first;
  if (!(syscall_file >> first) || first == "running") return -1;
  return std::strtol(first.c_str(), nullptr, 10);
}

}  // namespace

pid_t spawn(const spawn_spec& spec) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  // Child: move the chosen descriptors out of the way first, so that none
  // overwrites another, then put them in place.
  std::array<int, 3> moved{};
  for (std::size_t i = 0; i < 3; ++i) {
    moved[i] = spec.fds[i] < 0 ? -1 : fcntl(spec.fds[i], F_DUPFD_CLOEXEC, 10);
  }
  for (int target = 0; target < 3; ++target) {
    const int source = moved[static_cast<std::size_t>(target)];
    if (source < 0) {
      close(target);
    } else {
      dup2(source, target);
    }
  }
  for (const auto& name : spec.unset_env) unsetenv(name.c_str());
  for (const auto& entry : spec.set_env) {
    const auto equals = entry.find('=');
    setenv(entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(),
           1);
  }
  std::vector<char*> argv;
  for (const auto& arg : spec.argv)
    argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  execv(argv[0], argv.data());
  _exit(127);
}

int wait_exit(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

bool has_exited(pid_t pid, int* status) {
  return waitpid(pid, status, WNOHANG) == pid;
}

bool wait_in_syscall(pid_t pid, std::initializer_list<long> numbers) {
  for (int waited = 0; waited < patience_ms; ++waited) {
    const long now = sleeping_syscall(pid);
    if (now == -2) return false;
    for (long n : numbers) {
      if (now == n) return true;
    }
    sleep_ms(1);
  }
  return false;
}

bool wait_in_accept(pid_t pid) {
  return wait_in_syscall(pid, {SYS_accept, SYS_accept4});
}

bool wait_in_read(pid_t pid) { return wait_in_syscall(pid, {SYS_read}); }

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const std::string& path, std::string_view contents) {
  std::ofstream out(path, std::ios::binary);
  out << contents;
}

int open_output(const std::string& path) {
  return open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
}

int open_null() { return open("/dev/null", O_RDWR | O_CLOEXEC); }

std::string traced(std::string_view text) {
  return "---> '" + std::string(text) + "'\n";
}

peer::peer() {
  fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, socket_path);
  if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) !=
      0) {
    ADD_FAILURE() << "connect: " << std::strerror(errno);
  }
}

peer::~peer() { close(); }

void peer::send(std::string_view bytes) {
  const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  EXPECT_EQ(sent, static_cast<ssize_t>(bytes.size()));
}

std::string peer::receive() {
  char buffer[1024];
  const ssize_t count = ::read(fd_, buffer, sizeof buffer);
  if (count < 0) {
    ADD_FAILURE() << "read: " << std::strerror(errno);
    return "";
  }
  return std::string(buffer, static_cast<std::size_t>(count));
}

std::string peer::receive_exactly(std::size_t count) {
  std::string all;
  while (all.size() < count) {
    std::string more = receive();
    if (more.empty()) break;
    all += more;
  }
  return all;
}

std::string peer::exchange(std::string_view message) {
  send(message);
  return receive();
}

bool peer::readable() {
  pollfd p{fd_, POLLIN, 0};
  return poll(&p, 1, 0) == 1;
}

void peer::wait_readable() {
  pollfd p{fd_, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, patience_ms), 1);
}

void peer::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void device_test::SetUp() {
  const std::string why = enter_private_tmp();
  if (!why.empty()) GTEST_SKIP() << why;
  isolated_ = true;
}

void device_test::TearDown() {
  for (pid_t pid : children_) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  children_.clear();
  if (isolated_) leave_private_tmp();
}

pid_t device_test::track(pid_t pid) {
  children_.push_back(pid);
  return pid;
}

server_run device_test::launch_server(spawn_spec spec, const std::string& name,
                                      bool own_streams) {
  server_run run;
  run.trace_path = scratch(name + ".trace");
  run.error_path = scratch(name + ".errors");
  if (spec.argv.empty()) spec.argv = {SERVER_BINARY};
  const int in = open_null();
  const int out = open_output(run.trace_path);
  const int err = open_output(run.error_path);
  if (own_streams) spec.fds = {in, out, err};
  run.pid = track(spawn(spec));
  ::close(in);
  ::close(out);
  ::close(err);
  return run;
}

server_run device_test::start_server(const std::string& password,
                                     const std::string& name) {
  spawn_spec spec;
  spec.set_env = {"DEVICE_PASSWORD=" + password};
  server_run run = launch_server(spec, name);
  EXPECT_TRUE(wait_in_accept(run.pid))
      << "the server never came to listen; it said: " << run.errors();
  return run;
}

void authenticate(peer& link, const std::string& password) {
  ASSERT_EQ(link.exchange("REGISTER:" + password + "\n"), "OK\n");
  ASSERT_EQ(link.exchange("PASSWORD:" + password + "\n"), "OK\n");
}

}  // namespace device_test
