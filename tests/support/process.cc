/*
 * Starts child processes and follows them by polling waitpid() and /proc until they reach a wanted
 * state or patience_ms runs out. The pid from spawn() or fork_as() goes to wait_in_syscall(),
 * which tells a test when the child is blocked at a known point, and later to wait_exit() or
 * has_exited(), which reap it. No state is kept between calls, so the caller owns each pid and
 * descriptor returned.
 */
#include "tests/support/process.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <algorithm>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace device_test {

namespace {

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
  // The last ')' counts because the command name may hold one itself: in "42 (a) b) S 1" the state
  // is the S two places after it.
  if (close == std::string::npos || close + 2 >= line.size()) return -2;
  const char state = line[close + 2];
  if (state == 'Z' || state == 'X') return -2;
  if (state != 'S') return -1;
  std::ifstream syscall_file("/proc/" + std::to_string(pid) + "/syscall");
  std::string first;
  // The process may have woken since its state was read; "running" then counts as not asleep.
  if (!(syscall_file >> first) || first == "running") return -1;
  return std::strtol(first.c_str(), nullptr, 10);
}

// Drops to `uid` in a child; a child that cannot do so ends at once.
void become(int uid) {
  if (uid < 0) return;
  const gid_t gid = static_cast<gid_t>(uid);
  // The groups go first: once setuid() has given up root, the other two calls would be refused.
  if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 ||
      setuid(static_cast<uid_t>(uid)) != 0) {
    _exit(126);
  }
}

}  // namespace

std::string why_no_other_user() {
  if (geteuid() != 0) {
    return "these tests start processes of another user (uid " +
           std::to_string(nobody_uid) + "), which needs root";
  }
  return "";
}

pid_t fork_as(int uid, const std::function<void()>& body) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  become(uid);
  body();
  // _exit() skips the exit handlers and unflushed stdio buffers copied from the parent, which
  // would otherwise take effect twice.
  _exit(0);
}

pid_t spawn(const spawn_spec& given) {
  spawn_spec launch = given;
  // Holds just what is opened here, so that the parent leaves the caller's own descriptors open.
  std::array<int, 3> opened{-1, -1, -1};
  const std::string* paths[3] = {&given.in_path, &given.out_path,
                                 &given.err_path};
  for (std::size_t i = 0; i < 3; ++i) {
    if (launch.fds[i] >= 0 || paths[i]->empty()) continue;
    opened[i] = i == 0 ? open_input(*paths[i]) : open_output(*paths[i]);
    launch.fds[i] = opened[i];
  }
  const pid_t pid = fork();
  if (pid != 0) {
    for (int fd : opened) {
      if (fd >= 0) close(fd);
    }
    return pid;
  }
  // Child: move the chosen descriptors out of the way first, so that none
  // overwrites another, then put them in place.
  std::array<int, 3> moved{};
  // With fds {1, 0, 2}, a direct dup2(1, 0) would destroy descriptor 0 before it is copied to 1.
  // Copies numbered from 10 cannot collide with the targets, and exec closes them, while those
  // dup2() makes stay open.
  for (std::size_t i = 0; i < 3; ++i) {
    moved[i] =
        launch.fds[i] < 0 ? -1 : fcntl(launch.fds[i], F_DUPFD_CLOEXEC, 10);
  }
  for (int target = 0; target < 3; ++target) {
    const int source = moved[static_cast<std::size_t>(target)];
    if (source < 0) {
      close(target);
    } else {
      dup2(source, target);
    }
  }
  if (launch.ignore_broken_pipe) signal(SIGPIPE, SIG_IGN);
  // The parent has already opened the files, so the new user needs no right to their paths.
  become(launch.uid);
  // Unsetting comes first, so a name in both lists ends up set.
  for (const auto& name : launch.unset_env) unsetenv(name.c_str());
  for (const auto& entry : launch.set_env) {
    const auto equals = entry.find('=');
    setenv(entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(),
           1);
  }
  std::vector<char*> argv;
  for (const auto& arg : launch.argv)
    argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  execv(argv[0], argv.data());
  _exit(127);
}

// Returning a status from waitpid() reaps the child, so its pid must not be waited for again. A
// child killed here reports SIGKILL unless it ended just before.
int wait_exit(pid_t pid) {
  int status = 0;
  for (int waited = 0; waited < patience_ms; ++waited) {
    if (waitpid(pid, &status, WNOHANG) == pid) return status;
    sleep_ms(1);
  }
  std::fprintf(stderr, "process %d still running after %d ms: killed\n",
               static_cast<int>(pid), patience_ms);
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return status;
}

// A true result reaps the child too, so wait_exit() must not follow it.
bool has_exited(pid_t pid, int* status) {
  return waitpid(pid, status, WNOHANG) == pid;
}

// Looks about once per millisecond, so a shorter sleep can pass unseen; this suits calls in which
// the process stays blocked.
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

bool wait_until(const std::function<bool()>& condition) {
  for (int waited = 0; waited < patience_ms; ++waited) {
    if (condition()) return true;
    sleep_ms(1);
  }
  // One last look, for a condition that came true during the final sleep.
  return condition();
}

int open_descriptors(pid_t pid) {
  DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (dir == nullptr) return -1;
  int count = 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

namespace {

// The live processes (zombies left out) for which `wanted` holds, given
// their pid and what their stat says after the command's closing
// parenthesis: state, parent, group, ...
std::vector<pid_t> live_processes(
    const std::function<bool(pid_t, const char*)>& wanted) {
  std::vector<pid_t> found;
  DIR* dir = opendir("/proc");
  if (dir == nullptr) return found;
  while (dirent* entry = readdir(dir)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) continue;
    const std::string stat =
        read_file("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t end = stat.rfind(')');
    // A process that ended since readdir() reads as an empty string and is passed over here.
    if (end == std::string::npos) continue;
    char state = 0;
    if (std::sscanf(stat.c_str() + end + 1, " %c", &state) != 1 ||
        state == 'Z' || state == 'X') {
      continue;
    }
    if (wanted(pid, stat.c_str() + end + 1)) found.push_back(pid);
  }
  closedir(dir);
  return found;
}

}  // namespace

std::vector<pid_t> live_members_of_group(pid_t group) {
  return live_processes([group](pid_t, const char* fields) {
    char state = 0;
    long parent = 0, its_group = 0;
    // Fields " S 1 42 ..." give parent 1 and group 42; fewer than three values read means no
    // match.
    return std::sscanf(fields, " %c %ld %ld", &state, &parent, &its_group) ==
               3 &&
           its_group == group;
  });
}

std::vector<pid_t> processes_running(const std::string& command) {
  return live_processes([&command](pid_t pid, const char*) {
    std::string line = read_file("/proc/" + std::to_string(pid) + "/cmdline");
    // The words normally each end in a NUL, so "prog\0-v\0" loses the last one and becomes "prog
    // -v".
    if (!line.empty() && line.back() == '\0') line.pop_back();
    std::replace(line.begin(), line.end(), '\0', ' ');
    return line == command;
  });
}

// Reads to the end of the stream instead of asking for a size, which /proc files report as 0. A
// file that cannot be opened gives "".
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

int open_input(const std::string& path) {
  return open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

int open_null() { return open("/dev/null", O_RDWR | O_CLOEXEC); }

pipe_ends make_pipe() {
  int ends[2] = {-1, -1};
  // Without close-on-exec, a spawned program could inherit the write end and keep the reader from
  // seeing the end of the stream.
  if (pipe2(ends, O_CLOEXEC) != 0) return {};
  return {ends[0], ends[1]};
}

// Reads what comes on `fd` into `all` until `done(all)`, the stream ends, or
// patience runs out.
template <typename Done>
std::string read_while_not(int fd, Done done) {
  std::string all;
  // Asked before the first read, so an empty ending returns at once without waiting.
  while (!done(all)) {
    pollfd p{fd, POLLIN, 0};
    // The patience applies to each wait, not to the whole read. A hang-up also wakes poll(), and
    // read() then returns 0.
    if (poll(&p, 1, patience_ms) != 1) break;
    char buffer[4096];
    const ssize_t count = read(fd, buffer, sizeof buffer);
    if (count <= 0) break;
    all.append(buffer, static_cast<std::size_t>(count));
  }
  return all;
}

std::string read_to_end(int fd) {
  return read_while_not(fd, [](const std::string&) { return false; });
}

std::string read_until(int fd, std::string_view ending) {
  return read_while_not(fd, [ending](const std::string& all) {
    // Compares only the tail of all that has come: with ending "\n", a read of "a\nb" does not
    // stop the loop.
    return all.size() >= ending.size() &&
           all.compare(all.size() - ending.size(), ending.size(), ending) == 0;
  });
}

}  // namespace device_test
