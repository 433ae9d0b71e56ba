#include "agent/password_script.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "agent/deadline.h"
#include "agent/report.h"
#include "common/wire.h"

namespace device::agent {
namespace {

// What the agent says of a script's output that is no password.
constexpr char script_line_rule[] =
    "its first line is not 1 to 1014 printable ASCII characters";
static_assert(states_range(script_line_rule, max_password_length));

// The script's process group, while it may still hold members: a group's
// number is not handed out again while any of them, the unreaped leader
// included, exists, so killing it can hit nothing else.
void kill_group(pid_t leader) { kill(-leader, SIGKILL); }

// Whether the script (the leader) has ended, without reaping it, so that
// its group stays ours to kill.
bool has_ended(pid_t leader) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(leader), &info,
                WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == leader;
}

// The script's process, in a PID namespace of its own where the kernel
// allows it (the fencer runs agents as root): the script is that
// namespace's first process, so that when it ends, or is killed, the kernel
// ends everything it started, even what left its process group with
// setsid. Elsewhere a plain fork, and the group is all that is killed.
pid_t start_script_process() {
  const long pid = syscall(SYS_clone, CLONE_NEWPID | SIGCHLD, nullptr, nullptr,
                           nullptr, nullptr);
  if (pid >= 0) return static_cast<pid_t>(pid);
  return fork();
}

char command[max_script_length + 1];
char output[max_password_length + 2];
char rest[4096];

}  // namespace

void run_password_script(std::string_view script,
                         bounded_text<max_password_length>& password) {
  std::memcpy(command, script.data(), script.size());
  command[script.size()] = '\0';
  int ends[2];
  // Only our end waits for nothing: the script writes as to any pipe.
  if (pipe2(ends, O_CLOEXEC) != 0 || fcntl(ends[0], F_SETFL, O_NONBLOCK) != 0) {
    fail_errno("password_script: pipe");
  }
  const pid_t child = start_script_process();
  if (child < 0) fail_errno("password_script: fork");
  if (child == 0) {
    setpgid(0, 0);
    signal(SIGPIPE, SIG_DFL);  // the agent's own choice is not the script's
    dup2(ends[1], STDOUT_FILENO);
    // Nothing of the agent's input (the fencer's options, the password
    // among them where it is given too) is the script's to read.
    const int nothing = open("/dev/null", O_RDONLY);
    if (nothing < 0) _exit(127);
    if (nothing != STDIN_FILENO) {
      dup2(nothing, STDIN_FILENO);
      close(nothing);
    }
    execl("/bin/sh", "sh", "-c", command, static_cast<char*>(nullptr));
    _exit(127);
  }
  setpgid(child, child);  // also here, so that no kill can come before it
  close(ends[1]);
  // Readable when the script has ended; without it (older kernels), the
  // wait looks again every few milliseconds.
  const int ended = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
  std::size_t size = 0;
  bool line_done = false, open = true, exited = false;
  for (;;) {
    // Reads what the pipe holds now; the first line is kept, the rest of
    // the output only taken out of the way.
    while (open) {
      char* into = line_done ? rest : output + size;
      const std::size_t room = line_done ? sizeof rest : sizeof output - size;
      const ssize_t count = read(ends[0], into, room);
      if (count < 0 && errno == EINTR) continue;
      if (count < 0) break;  // nothing more for now
      if (count == 0) {
        open = false;
        break;
      }
      if (!line_done) {
        const char* newline = static_cast<const char*>(
            std::memchr(into, '\n', static_cast<std::size_t>(count)));
        size += static_cast<std::size_t>(count);
        if (newline != nullptr || size == sizeof output) line_done = true;
      }
    }
    if (exited) break;
    exited = has_ended(child);
    if (exited) continue;  // one more look at what it printed last
    const int left = milliseconds_left();
    if (left == 0) break;
    pollfd waits[2] = {{ended, POLLIN, 0}, {open ? ends[0] : -1, POLLIN, 0}};
    poll(waits, 2, ended >= 0 ? left : (left < 5 ? left : 5));
  }
  kill_group(child);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  close(ends[0]);
  if (ended >= 0) close(ended);
  if (!exited) fail("password_script", "did not finish within login_timeout");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fail("password_script", "did not exit with status 0");
  }
  std::string_view line(output, size);
  line = first_bytes(line, line.find('\n'));
  if (line.empty() || line.size() > max_password_length || !printable(line)) {
    std::memset(output, 0, sizeof output);
    fail("password_script", script_line_rule);
  }
  password.assign(line);
  std::memset(output, 0, sizeof output);  // the password lives on in one place
}

}  // namespace device::agent
