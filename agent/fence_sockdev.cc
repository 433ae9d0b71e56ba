// fence_sockdev: the fence agent of the stand-in fencing device. A cluster's
// fencer starts it with its options as key=value lines on standard input (a
// person may give flags instead); it connects to the device, registers,
// gives the password and sends the switch message, one message per write
// and each only after the previous reply, and tells the outcome by its exit
// status: 0 done, 1 not. A failure is one line on standard error, which the
// fencer copies into its log, and never shows the password.
//
// The device serves one link at a time, so a link held by another peer
// would make a plain connect or read wait for ever: every wait is bounded by
// login_timeout instead, and the fencer hears of it in time.

#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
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

// All of standard input, when the options come from the fencer.
char option_text[64 * 1024];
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

timespec now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t;
}

long milliseconds_since(const timespec& start) {
  const timespec t = now();
  return (t.tv_sec - start.tv_sec) * 1000 +
         (t.tv_nsec - start.tv_nsec) / 1000000;
}

void read_options_from_input(agent_options& options) {
  std::size_t size = 0;
  for (;;) {
    if (size == sizeof option_text) {
      fail("standard input", "more than 64 KiB of options");
    }
    const ssize_t count =
        read(STDIN_FILENO, option_text + size, sizeof option_text - size);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) fail_errno("standard input");
    if (count == 0) break;
    size += static_cast<std::size_t>(count);
  }
  read_option_lines(options, {option_text, size});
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
  for (;;) {
    const int flag = getopt_long(argc, argv, "o:n:p:S:h", flags, nullptr);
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
      default:  // getopt_long has said what it did not take
        std::fputs(usage, stderr);
        std::exit(1);
    }
  }
  if (optind < argc) fail(argv[optind], "unexpected argument");
}

// Runs password_script with /bin/sh -c and takes the first line it prints.
// The password travels through a pipe, never through an argument. The
// script is bounded by login_timeout like every other wait.
void run_password_script(std::string_view script, unsigned timeout_ms) {
  static char command[max_script_length + 1];
  std::memcpy(command, script.data(), script.size());
  command[script.size()] = '\0';
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) fail_errno("password_script: pipe");
  const pid_t child = fork();
  if (child < 0) fail_errno("password_script: fork");
  if (child == 0) {
    dup2(ends[1], STDOUT_FILENO);
    execl("/bin/sh", "sh", "-c", command, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(ends[1]);
  static char output[max_password_length + 2];
  std::size_t size = 0;
  const timespec start = now();
  bool timed_out = false;
  while (size < sizeof output) {
    const long left = static_cast<long>(timeout_ms) - milliseconds_since(start);
    pollfd waiting{ends[0], POLLIN, 0};
    if (left <= 0 || poll(&waiting, 1, static_cast<int>(left)) == 0) {
      timed_out = true;
      break;
    }
    const ssize_t count = read(ends[0], output + size, sizeof output - size);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    size += static_cast<std::size_t>(count);
    if (std::memchr(output, '\n', size) != nullptr) break;
  }
  close(ends[0]);
  // The script has printed its line, or has had its time: it may not hold
  // the agent any longer.
  int status = 0;
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (timed_out ||
        milliseconds_since(start) >= static_cast<long>(timeout_ms)) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      fail("password_script", "did not finish within login_timeout");
    }
    const timespec pause{0, 5 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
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

void set_timeout(int connection, int option, unsigned timeout_ms) {
  const timeval limit{static_cast<time_t>(timeout_ms / 1000),
                      static_cast<suseconds_t>(timeout_ms % 1000 * 1000)};
  if (setsockopt(connection, SOL_SOCKET, option, &limit, sizeof limit) != 0) {
    fail_errno("setsockopt");
  }
}

// Connects within login_timeout: a full listen queue makes connect wait at
// most the send time-out. Whoever listens must be root or our own user.
int connect_to_device(unsigned timeout_ms) {
  const int connection = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connection < 0) fail_errno("socket");
  set_timeout(connection, SO_SNDTIMEO, timeout_ms);
  set_timeout(connection, SO_RCVTIMEO, timeout_ms);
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

int run_session(action wanted, std::string_view plug, unsigned timeout_ms) {
  const int connection = connect_to_device(timeout_ms);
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
  if (options.password_script.given) {
    run_password_script(options.password_script.view(),
                        options.login_timeout_ms);
  } else {
    device_password.assign(options.password.view());
  }
  return run_session(wanted, options.plug.view(), options.login_timeout_ms);
}
