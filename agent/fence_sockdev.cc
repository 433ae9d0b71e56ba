// fence_sockdev: the fence agent of the stand-in fencing device. A cluster's
// fencer starts it with its options as key=value lines on standard input (a
// person may give flags instead); it connects to the device, registers,
// gives the password and sends the switch message, one message per write
// and each only after the previous reply, and tells the outcome by its exit
// status: 0 done, 1 not. A failure is one line on standard error, which the
// fencer copies into its log, and never shows the password.
//
// main reads as a fence agent's sequence: the options, the actions that
// only document, the login, the action, the logout.
#include <errno.h>
#include <getopt.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "agent/deadline.h"
#include "agent/dialogue.h"
#include "agent/metadata.h"
#include "agent/options.h"
#include "agent/password_script.h"
#include "agent/report.h"
#include "common/rendezvous.h"
#include "common/standard_descriptors.h"
#include "common/wire.h"

#ifndef DEVICE_VERSION
#define DEVICE_VERSION "unknown"
#endif

namespace {

using namespace device;
using namespace device::agent;

// All of standard input, when the options come from the fencer: up to
// 64 KiB, and one byte more to tell a longer input.
constexpr std::size_t max_option_text = 64 * 1024;
char option_text[max_option_text + 1];
// The password from the options or from password_script.
constinit bounded_text<max_password_length> device_password;
constinit agent_options given_options;

constexpr char version_text[] = "fence_sockdev " DEVICE_VERSION "\n";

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

// The flags, from the option table: a letter where it has one, else a
// number past every letter.
constexpr int flag_code(std::size_t index) {
  return option_table[index].letter != 0 ? option_table[index].letter
                                         : 256 + static_cast<int>(index);
}

constexpr std::array<option, option_table.size() + 1> long_flags = [] {
  std::array<option, option_table.size() + 1> flags{};
  for (std::size_t i = 0; i < option_table.size(); ++i) {
    const option_entry& entry = option_table[i];
    flags[i] = option{entry.flag.data(),
                      entry.value.empty() ? no_argument : required_argument,
                      nullptr, flag_code(i)};
  }
  return flags;  // ends with an entry of zeros
}();

// ":" (a missing value is told apart), then each letter, with ':' when it
// takes a value.
constexpr fixed_text<2 * option_table.size() + 1> short_flags = [] {
  fixed_text<2 * option_table.size() + 1> text;
  text.add(":");
  for (const option_entry& entry : option_table) {
    if (entry.letter == 0) continue;
    const char letter[] = {entry.letter, '\0'};
    text.add(letter);
    if (!entry.value.empty()) text.add(":");
  }
  return text;
}();

// A flag that getopt_long did not take, named without its value: the value
// may be the password (--pass=SECRET is ambiguous, --passwd=SECRET unknown).
[[noreturn]] void reject_flag(char** argv, int element, int result) {
  const char* given = argv[element];
  const std::string_view why =
      result == ':' ? "needs a value (see --help)"
                    : "unknown, ambiguous or given a value it does not take "
                      "(see --help)";
  if (std::strncmp(given, "--", 2) == 0) {
    const char* equals = std::strchr(given, '=');
    const std::size_t length = equals != nullptr
                                   ? static_cast<std::size_t>(equals - given)
                                   : std::strlen(given);
    fail({given, length}, why);
  }
  // A short flag: optopt is the letter alone.
  const char flag[] = {
      '-', optopt > 0x20 && optopt < 0x7f ? static_cast<char>(optopt) : '?'};
  fail({flag, 2}, result == ':' ? why : "unknown flag (see --help)");
}

void read_options_from_flags(int argc, char** argv, agent_options& options) {
  opterr = 0;  // getopt_long's own messages would show a flag's value
  for (;;) {
    const int element = optind;
    const int code = getopt_long(argc, argv, short_flags.c_str(),
                                 long_flags.data(), nullptr);
    if (code == -1) break;
    std::size_t index = 0;
    while (index < option_table.size() && flag_code(index) != code) ++index;
    if (index == option_table.size()) {  // '?' or ':'
      reject_flag(argv, element < argc ? element : argc - 1, code);
    }
    set_option(options, option_table[index],
               optarg != nullptr ? std::string_view(optarg) : "");
  }
  // Not named by its text: a stray word may be a password that lost its
  // flag.
  if (optind < argc) {
    fail("arguments", "one is neither a flag nor a flag's value (see --help)");
  }
}

// Output that the caller reads: a lost one is a failure.
void print(const char* text) {
  if (std::fputs(text, stdout) < 0 || std::fflush(stdout) != 0) {
    fail_errno("standard output");
  }
}

int run_action(int connection, action wanted, std::string_view plug) {
  switch (wanted) {
    case action::monitor:
      return exchange(connection, keyword_status, {}) ? 0 : 1;
    case action::off:
      return exchange(connection, keyword_off, plug) ? 0 : 1;
    case action::on:
      return exchange(connection, keyword_on, plug) ? 0 : 1;
    case action::reboot:
      // The status is the off's: a node switched off is fenced. A failed
      // on is reported all the same.
      if (!exchange(connection, keyword_off, plug)) return 1;
      (void)exchange(connection, keyword_on, plug);
      return 0;
    default:
      return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  reserve_standard_descriptors();
  // A reader that has gone (metadata into a closed pipe) is a failed write,
  // reported with status 1, not the end of the agent by a signal.
  signal(SIGPIPE, SIG_IGN);

  // The options.
  agent_options& options = given_options;
  if (argc > 1) {
    read_options_from_flags(argc, argv, options);
  } else {
    read_options_from_input(options);
  }
  set_quiet(is_quiet(options));
  if (options.help) {
    print(usage_text.c_str());
    return 0;
  }
  if (options.version) {
    print(version_text);
    return 0;
  }
  for (std::size_t i = 0; i < options.unknown_count; ++i) {
    warn_unknown_key(options.unknown[i]);
  }
  if (options.more_unknown) report("standard input", "more unknown keys");
  if (options.shapeless_lines == 1) {
    report("standard input", "a line that is not key=value, ignored");
  } else if (options.shapeless_lines > 1) {
    report("standard input", "lines that are not key=value, ignored");
  }
  const problem trouble = check_options(options);
  if (trouble.found()) fail(trouble.option, trouble.text);
  if (options.debug_file.given) {
    static char path[max_path_length + 1];
    std::memcpy(path, options.debug_file.view().data(),
                options.debug_file.size);
    const std::string_view why = open_debug_file(path);
    if (!why.empty()) fail("debug_file", why);
  }
  set_verbose(is_verbose(options));

  // The actions that only document.
  const action wanted = requested(options);
  if (wanted == action::metadata) {
    print(metadata_xml.c_str());
    return 0;
  }
  if (wanted == action::validate_all) return 0;

  // The login, the action, the logout.
  start_deadline(login_timeout_ms(options));
  if (options.password_script.given) {
    run_password_script(options.password_script.view(), device_password);
  } else {
    device_password.assign(options.password.view());
  }
  static char socket_path[max_path_length + 1];
  const std::string_view socket =
      options.socket.given ? options.socket.view() : rendezvous_path;
  std::memcpy(socket_path, socket.data(), socket.size());
  const int connection = connect_to_device(socket_path);
  int status = 1;
  if (log_in(connection, device_password.view())) {
    status = run_action(connection, wanted, options.plug.view());
  }
  log_out(connection);
  return status;
}
