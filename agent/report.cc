#include "agent/report.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "agent/options.h"
#include "common/mask.h"
#include "common/wire.h"

namespace device::agent {
namespace {

constexpr std::string_view not_a_log_file =
    "neither a regular file nor a terminal";
constexpr std::string_view foreign_log_file =
    "belongs neither to root nor to this user";
constexpr std::string_view linked_log_file =
    "has more than one name (a hard link)";

bool quiet = false;
bool verbose = false;
int debug_fd = -1;

// One line being made: the longest is an exchange, a message and a reply.
char line[3 * chunk_size];
std::size_t line_size = 0;

void add(std::string_view text) {
  const std::size_t room = sizeof line - 1 - line_size;
  const std::size_t count = text.size() < room ? text.size() : room;
  if (count != 0) std::memcpy(line + line_size, text.data(), count);
  line_size += count;
}

// Each byte that could disturb a log as '?'.
void add_printable(std::string_view text) {
  for (char c : text) {
    const char shown[1] = {c >= printable_low && c <= printable_high ? c : '?'};
    add({shown, 1});
  }
}

void write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t count = write(fd, data, size);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return;  // nowhere to report that, and no cause to stop
    data += count;
    size -= static_cast<std::size_t>(count);
  }
}

// Ends the line and sends it where it goes.
void emit(bool to_standard_error) {
  line[line_size++] = '\n';
  if (to_standard_error) write_all(STDERR_FILENO, line, line_size);
  if (debug_fd >= 0) write_all(debug_fd, line, line_size);
  line_size = 0;
}

void start_line() {
  line_size = 0;
  add(program_name);
  add(": ");
}

}  // namespace

void set_quiet(bool value) { quiet = value; }
void set_verbose(bool value) { verbose = value; }

std::string_view open_debug_file(const char* path) {
  // Not blocking: a FIFO would hold the agent at open, past any deadline,
  // until someone read it. Only a regular file or a terminal is taken.
  const int fd = open(path,
                      O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW |
                          O_NOCTTY | O_NONBLOCK,
                      0600);
  if (fd < 0) {
    return errno == ENXIO ? not_a_log_file
                          : std::string_view(std::strerror(errno));
  }
  struct stat info {};
  if (fstat(fd, &info) != 0 ||
      !(S_ISREG(info.st_mode) || (S_ISCHR(info.st_mode) && isatty(fd))) ||
      fcntl(fd, F_SETFL, O_APPEND) != 0) {
    close(fd);
    return not_a_log_file;
  }
  // Checked on the file opened, not on its name. A file of another user's
  // (a 0666 one they made in /tmp) would take root's exchanges to them, and
  // a second name may be a hard link into a file of root's elsewhere.
  if (S_ISREG(info.st_mode) && info.st_uid != 0 && info.st_uid != geteuid()) {
    close(fd);
    return foreign_log_file;
  }
  if (S_ISREG(info.st_mode) && info.st_nlink != 1) {
    close(fd);
    return linked_log_file;
  }
  debug_fd = fd;
  return {};
}

void report(std::string_view what, std::string_view why) {
  start_line();
  add(what);
  add(": ");
  add(why);
  emit(!quiet);
}

void fail(std::string_view what, std::string_view why) {
  report(what, why);
  std::exit(1);
}

void fail_errno(std::string_view what) { fail(what, std::strerror(errno)); }

void warn_unknown_key(std::string_view key) {
  start_line();
  add_printable(first_bytes(key, max_key_length));
  add(key.size() > max_key_length ? "...: " : ": ");
  add("not an option of this agent, ignored");
  emit(!quiet);
}

void note_exchange(std::string_view keyword, std::string_view value,
                   std::string_view password, std::string_view reply) {
  if (!verbose && debug_fd < 0) return;
  start_line();
  add("sent ");
  add(keyword);
  if (keyword != keyword_register && keyword != keyword_password) {
    for_each_masked_piece(value, password, add_printable);
  }
  add(", got ");
  if (reply.empty()) {
    add("nothing");
  } else {
    if (!reply.empty() && reply.back() == message_end) {
      reply.remove_suffix(1);
    }
    add_printable(first_bytes(reply, 64));
  }
  emit(verbose);
}

}  // namespace device::agent
