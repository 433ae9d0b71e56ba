// fence_sockdev: the fence agent of the stand-in fencing device. A cluster's
// fencer starts it with its options as key=value lines on standard input (a
// person may give flags instead); it connects to the device, registers,
// gives the password and sends the switch message, one message per write
// and each only after the previous reply, and tells the outcome by its exit
// status: 0 done, 1 not. A failure is one line on standard error, which the
// fencer copies into its log, and never shows the password.
//
// The device serves one link at a time, so a link held by another peer
// would make a plain connect or read wait for ever: the whole action (the
// password script, the connection and every reply) is bounded by one
// deadline, login_timeout after the options are read, and the fencer hears
// of it in time.

#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "agent/metadata.h"
#include "agent/options.h"
#include "common/rendezvous.h"
#include "common/standard_descriptors.h"
#include "common/trusted_server.h"

namespace {

using namespace device;
using namespace device::agent;

constexpr char program_name[] = "fence_sockdev";
constexpr std::string_view reply_ok = "OK\n";
constexpr std::string_view reply_invalid = "INVALID\n";

// All of standard input, when the options come from the fencer: up to
// 64 KiB, and one byte more to tell a longer input.
constexpr std::size_t max_option_text = 64 * 1024;
char option_text[max_option_text + 1];
// One message going out, then one reply coming back.
char message[chunk_size];
char reply[chunk_size];
// The password from the options or from password_script.
constinit bounded_text<max_password_length> device_password;
constinit agent_options given_options;
sockaddr_un rendezvous_address;

constexpr char usage[] =
    "usage: fence_sockdev [-o action] [-n plug] [-p password | -S script]\n"
    "                     [--login-timeout seconds]\n"
    "  With no arguments, the options are read from standard input as\n"
    "  key=value lines: action, plug (port), password (passwd),\n"
    "  password_script (passwd_script), login_timeout.\n"
    "  Actions: off, on, reboot (default), monitor, metadata, validate-all.\n";

// One line on standard error: what failed, and why.
void report(std::string_view what, std::string_view why) {
  std::fprintf(stderr, "%s: %.*s: %.*s\n", program_name,
               static_cast<int>(what.size()), what.data(),
               static_cast<int>(why.size()), why.data());
}

[[noreturn]] void fail(std::string_view what, std::string_view why) {
  report(what, why);
  std::exit(1);
}

[[noreturn]] void fail_errno(std::string_view what) {
  fail(what, std::strerror(errno));
}

long long now_ms() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// The end of login_timeout for the whole action.
long long deadline_ms = 0;

// What is left of login_timeout, at most a poll's reach; 0 once it is over.
int milliseconds_left() {
  const long long left = deadline_ms - now_ms();
  return left <= 0 ? 0 : static_cast<int>(left < 1 << 30 ? left : 1 << 30);
}

void read_options_from_input(agent_options& options) {
  std::size_t size = 0;
  for (;;) {
    const ssize_t count =
        read(STDIN_FILENO, option_text + size, sizeof option_text - size);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) fail_errno("standard input");
    if (count == 0) break;
    size += static_cast<std::size_t>(count);
    if (size > max_option_text) {
      fail("standard input", "more than 64 KiB of options");
    }
  }
  read_option_lines(options, {option_text, size});
}

// A flag that getopt_long did not take, named without its value: the value
// may be the password (--pass=SECRET is ambiguous, --passwd=SECRET unknown).
[[noreturn]] void reject_flag(char** argv, int element, int result) {
  const char* given = argv[element];
  if (std::strncmp(given, "--", 2) == 0) {
    const char* equals = std::strchr(given, '=');
    const std::size_t length = equals != nullptr
                                   ? static_cast<std::size_t>(equals - given)
                                   : std::strlen(given);
    std::fprintf(stderr, "%s: %.*s: %s (see --help)\n", program_name,
                 static_cast<int>(length), given,
                 result == ':' ? "needs a value"
                               : "unknown, ambiguous or given a value it does "
                                 "not take");
  } else {
    // A short flag: optopt is the letter alone.
    const char letter =
        optopt > 0x20 && optopt < 0x7f ? static_cast<char>(optopt) : '?';
    std::fprintf(stderr, "%s: -%c: %s (see --help)\n", program_name, letter,
                 result == ':' ? "needs a value" : "unknown flag");
  }
  std::exit(1);
}

void read_options_from_flags(int argc, char** argv, agent_options& options) {
  enum { login_timeout_flag = 256 };
  static const option flags[] = {
      {"action", required_argument, nullptr, 'o'},
      {"plug", required_argument, nullptr, 'n'},
      {"password", required_argument, nullptr, 'p'},
      {"password-script", required_argument, nullptr, 'S'},
      {"login-timeout", required_argument, nullptr, login_timeout_flag},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  opterr = 0;  // getopt_long's own messages would show a flag's value
  for (;;) {
    const int element = optind;
    const int flag = getopt_long(argc, argv, ":o:n:p:S:h", flags, nullptr);
    if (flag == -1) break;
    switch (flag) {
      case 'o':
        set_option(options, "action", optarg);
        break;
      case 'n':
        set_option(options, "plug", optarg);
        break;
      case 'p':
        set_option(options, "password", optarg);
        break;
      case 'S':
        set_option(options, "password_script", optarg);
        break;
      case login_timeout_flag:
        set_option(options, "login_timeout", optarg);
        break;
      case 'h':
        std::fputs(usage, stdout);
        std::exit(0);
      default:  // '?' or ':'
        reject_flag(argv, element < argc ? element : argc - 1, flag);
    }
  }
  if (optind < argc) fail(argv[optind], "unexpected argument");
}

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

// Runs password_script with /bin/sh -c, in a process group of its own, and
// takes the first line it prints. The password travels through a pipe,
// never through an argument. All the script prints is read, so that it is
// never ended by a broken pipe; once it has exited, whatever it started is
// killed, and so is all of it when the deadline passes first.
void run_password_script(std::string_view script) {
  static char command[max_script_length + 1];
  std::memcpy(command, script.data(), script.size());
  command[script.size()] = '\0';
  int ends[2];
  // Only our end waits for nothing: the script writes as to any pipe.
  if (pipe2(ends, O_CLOEXEC) != 0 || fcntl(ends[0], F_SETFL, O_NONBLOCK) != 0) {
    fail_errno("password_script: pipe");
  }
  const pid_t child = fork();
  if (child < 0) fail_errno("password_script: fork");
  if (child == 0) {
    setpgid(0, 0);
    signal(SIGPIPE, SIG_DFL);  // the agent's own choice is not the script's
    dup2(ends[1], STDOUT_FILENO);
    execl("/bin/sh", "sh", "-c", command, static_cast<char*>(nullptr));
    _exit(127);
  }
  setpgid(child, child);  // also here, so that no kill can come before it
  close(ends[1]);
  // Readable when the script has ended; without it (older kernels), the
  // wait looks again every few milliseconds.
  const int ended = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
  static char output[max_password_length + 2];
  static char rest[4096];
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
    fail("password_script",
         "its first line is not 1 to 1014 printable ASCII characters");
  }
  device_password.assign(line);
}

// Bounds the connection's next waits by what is left of the deadline; false
// when nothing is left (a time-out of 0 would be no bound at all).
bool bound_waits(int connection) {
  const int left = milliseconds_left();
  if (left == 0) return false;
  const timeval limit{static_cast<time_t>(left / 1000),
                      static_cast<suseconds_t>(left % 1000 * 1000)};
  if (setsockopt(connection, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) !=
          0 ||
      setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) !=
          0) {
    fail_errno("setsockopt");
  }
  return true;
}

// Connects before the deadline: a full listen queue makes connect wait at
// most the send time-out. Whoever listens must be root or our own user.
int connect_to_device() {
  const int connection = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connection < 0) fail_errno("socket");
  if (!bound_waits(connection)) {
    fail("connect", "login_timeout was over before the device was reached");
  }
  const socklen_t length = fill_rendezvous_address(&rendezvous_address);
  if (connect(connection,
              reinterpret_cast<const sockaddr*>(&rendezvous_address),
              length) != 0) {
    if (errno == EAGAIN) fail("connect", "the device's queue stayed full");
    fail_errno("connect");
  }
  const int reason = untrusted_server_reason(connection);
  if (reason != 0) {
    fail(untrusted_server_label, reason == EPERM
                                     ? "the device runs neither as root nor "
                                       "as this user"
                                     : std::strerror(reason));
  }
  return connection;
}

// Sends keyword + value + "\n" as one write and reads its one reply. True
// for "OK\n"; otherwise reports why, named by the keyword alone.
bool exchange(int connection, std::string_view keyword,
              std::string_view value) {
  const std::string_view name = first_bytes(keyword, keyword.size() - 1);
  const std::size_t size = keyword.size() + value.size() + 1;
  std::memcpy(message, keyword.data(), keyword.size());
  // An empty value (STATUS: has none) may have no data pointer at all.
  if (!value.empty()) {
    std::memcpy(message + keyword.size(), value.data(), value.size());
  }
  message[size - 1] = '\n';
  if (!bound_waits(connection)) {
    std::memset(message, 0, size);
    report(name, "login_timeout was over before it could be sent");
    return false;
  }
  const ssize_t sent = send(connection, message, size, MSG_NOSIGNAL);
  std::memset(message, 0, size);  // it may hold the password
  if (sent < 0) {
    report(name, std::strerror(errno));
    return false;
  }
  if (static_cast<std::size_t>(sent) != size) {
    report(name, "short write");
    return false;
  }
  const ssize_t count = read(connection, reply, sizeof reply);
  if (count < 0 && errno == EAGAIN) {
    report(name,
           "no reply within login_timeout (the device is busy "
           "with another link, or stuck)");
    return false;
  }
  if (count < 0) {
    report(name, std::strerror(errno));
    return false;
  }
  const std::string_view answer(reply, static_cast<std::size_t>(count));
  if (answer == reply_ok) return true;
  if (count == 0) {
    report(name, "the device closed the connection");
  } else if (answer == reply_invalid) {
    report(name, keyword == "REGISTER:" || keyword == "PASSWORD:"
                     ? "refused (INVALID): wrong password?"
                     : "refused (INVALID)");
  } else {
    report(name, "unexpected reply");
  }
  return false;
}

// Registers and authenticates; false, reported, when the device refuses.
bool log_in(int connection) {
  return exchange(connection, "REGISTER:", device_password.view()) &&
         exchange(connection, "PASSWORD:", device_password.view());
}

int run_session(action wanted, std::string_view plug) {
  const int connection = connect_to_device();
  if (!log_in(connection)) return 1;
  int status = 0;
  switch (wanted) {
    case action::monitor:
      status = exchange(connection, "STATUS:", {}) ? 0 : 1;
      break;
    case action::off:
      status = exchange(connection, "OFF:", plug) ? 0 : 1;
      break;
    case action::on:
      status = exchange(connection, "ON:", plug) ? 0 : 1;
      break;
    case action::reboot:
      // The status is the off's: a node switched off is fenced. A failed
      // on is reported all the same.
      status = exchange(connection, "OFF:", plug) ? 0 : 1;
      if (status == 0) (void)exchange(connection, "ON:", plug);
      break;
    default:
      status = 1;
      break;
  }
  close(connection);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  reserve_standard_descriptors();
  // A reader that has gone (metadata into a closed pipe) is a failed write,
  // reported with status 1, not the end of the agent by a signal.
  signal(SIGPIPE, SIG_IGN);
  agent_options& options = given_options;
  if (argc > 1) {
    read_options_from_flags(argc, argv, options);
  } else {
    read_options_from_input(options);
  }
  const problem trouble = check_options(options);
  if (trouble.found()) fail(trouble.option, trouble.text);
  const action wanted = options.requested();
  if (wanted == action::metadata) {
    // The fencer reads the agent from this: a lost description is a failure.
    if (std::fputs(metadata_xml, stdout) < 0 || std::fflush(stdout) != 0) {
      fail_errno("standard output");
    }
    return 0;
  }
  if (wanted == action::validate_all) return 0;
  deadline_ms = now_ms() + options.login_timeout_ms();
  if (options.password_script.given) {
    run_password_script(options.password_script.view());
  } else {
    device_password.assign(options.password.view());
  }
  return run_session(wanted, options.plug.view());
}
