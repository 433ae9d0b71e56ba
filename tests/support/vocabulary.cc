/*
 * Builds the expected texts and the socket address that tests compare with or connect to, and
 * turns wait statuses and /proc fields into plain values.
 */
#include "tests/support/vocabulary.h"

#include <sys/socket.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>

#include "tests/support/process.h"

namespace device_test {

std::string traced(std::string_view text) {
  return "---> '" + std::string(text) + "'\n";
}

// For {"ON:"} this gives "Link established...\n---> 'ON:'\nLink closed\n"; an empty list leaves
// just the first and last lines.
std::string link_trace(const std::vector<std::string>& shown) {
  std::string trace = "Link established...\n";
  for (const auto& text : shown) trace += traced(text);
  return trace + "Link closed\n";
}

sockaddr_un socket_address() {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path and its NUL take 20 bytes, well within sun_path; a longer socket_path must still fit,
  // as strcpy() does not check.
  std::strcpy(address.sun_path, socket_path);
  return address;
}

std::string exit_description(int status) {
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "wait status " + std::to_string(status);
}

long proc_status_kib(pid_t pid, const char* field) {
  const std::string status =
      read_file("/proc/" + std::to_string(pid) + "/status");
  const std::string key = std::string(field) + ":";
  // The colon makes the name match up to its end. From "VmRSS:\t 1234 kB", strtol() skips the
  // blanks and stops at the unit, giving 1234.
  const auto at = status.find(key);
  return at == std::string::npos
             ? -1
             : std::strtol(status.c_str() + at + key.size(), nullptr, 10);
}

}  // namespace device_test
