// How the agent speaks. A failure is one line on standard error, which the
// fencer copies into its log; with --verbose each exchange with the device
// goes there too, and with --debug-file both go into that file. The
// password is never in any of it.
#pragma once

#include <string_view>

namespace device::agent {

inline constexpr char program_name[] = "fence_sockdev";

// Chosen once the options are read: no failure report on standard error
// (quiet), each exchange there (verbose), and the file that gets both.
void set_quiet(bool quiet);
void set_verbose(bool verbose);
// Opens `path` to append to, as a new file of mode 0600 if need be; a link
// at the path is not followed, and only a regular file or a terminal is
// taken (never a FIFO, which would block). Returns "" or why it failed.
std::string_view open_debug_file(const char* path);

// "fence_sockdev: what: why".
void report(std::string_view what, std::string_view why);
[[noreturn]] void fail(std::string_view what, std::string_view why);
[[noreturn]] void fail_errno(std::string_view what);
// A key of standard input that is no option, named by its printable bytes
// alone (never its value).
void warn_unknown_key(std::string_view key);

// One exchange, for --verbose and --debug-file: the message as the device's
// trace shows it (the keyword alone for the two that carry the password,
// any other copy of `password` masked), then what came back.
void note_exchange(std::string_view keyword, std::string_view value,
                   std::string_view password, std::string_view reply);

}  // namespace device::agent
