// Starting the programs under test and watching where they wait, for the
// tests and the benchmarks alike.
#pragma once

#include <sys/types.h>

#include <array>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace device_test {

// Far beyond any normal delay, even under the sanitizers: reaching it means
// the process is stuck, never that it is slow.
inline constexpr int patience_ms = 20000;

// How to start a program. Each of the child's descriptors 0, 1 and 2 is the
// given descriptor of ours, or closed when it is -1.
struct spawn_spec {
  std::vector<std::string> argv;
  std::vector<std::string> set_env;    // "NAME=value"
  std::vector<std::string> unset_env;  // "NAME"
  std::array<int, 3> fds{-1, -1, -1};
  // Files for the standard streams: where a descriptor above is -1, spawn
  // opens its file for the child (input from in_path, output truncated) and
  // closes it again once the child has it; "" leaves the stream closed.
  // Where the caller opened the descriptor itself, the path only says
  // where it leads (the server's trace and errors are read from there).
  std::string in_path;
  std::string out_path;
  std::string err_path;
  // Starts the program with the broken-pipe signal ignored (an ignored
  // signal stays ignored across exec).
  bool ignore_broken_pipe = false;
  // Runs the program as this user, and as a group of the same number, when
  // it is not -1 (this process must be root for that).
  int uid = -1;
};

pid_t spawn(const spawn_spec& launch);

// The user the tests run other users' processes as.
inline constexpr int nobody_uid = 65534;
// "" when processes can be started as nobody_uid here, or else why not.
std::string why_no_other_user();

// Runs `body` in a child process as user `uid` (and a group of the same
// number); the child ends when `body` returns.
pid_t fork_as(int uid, const std::function<void()>& body);

// Waits for the child to end and returns its wait status. A child still
// running after patience_ms is killed, so a stuck program fails its test.
int wait_exit(pid_t pid);
// True when the child has ended by now (its wait status in *status).
bool has_exited(pid_t pid, int* status);

// Waits until the process sleeps in one of these system calls. Returns false
// when it ends first or the wait runs far past any normal delay.
bool wait_in_syscall(pid_t pid, std::initializer_list<long> numbers);
// The server waits for the next connection / the next message.
bool wait_in_accept(pid_t pid);
bool wait_in_read(pid_t pid);

// Polls `condition` until it holds; false when it still fails after
// patience_ms.
bool wait_until(const std::function<bool()>& condition);

// How many descriptors the process has open, or -1 when it has gone.
int open_descriptors(pid_t pid);

// The processes of process group `group` that have not ended (zombies left
// out).
std::vector<pid_t> live_members_of_group(pid_t group);

// The processes, zombies left out, whose command line (its words joined by
// spaces) is `command`.
std::vector<pid_t> processes_running(const std::string& command);

std::string read_file(const std::string& path);
void write_file(const std::string& path, std::string_view contents);
// A descriptor of ours (close-on-exec) for a file, created empty.
int open_output(const std::string& path);
int open_null();
// A descriptor of ours (close-on-exec) for reading an existing file.
int open_input(const std::string& path);

// A pipe whose ends are close-on-exec in this process.
struct pipe_ends {
  int read = -1;
  int write = -1;
};
pipe_ends make_pipe();

// Reads from `fd` until what has come ends with `ending`, the stream ends, or
// patience runs out; returns all that came.
std::string read_until(int fd, std::string_view ending);

// Reads from `fd` until the stream ends or patience runs out; returns all
// that came.
std::string read_to_end(int fd);

}  // namespace device_test
