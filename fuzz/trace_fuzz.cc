// Holds the trace line of any message (1 to 1024 bytes) to the rule: the
// keyword alone for "REGISTER:" and "PASSWORD:", otherwise the text up to the
// first NUL, within the fixed format. The input is the message itself.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "server/trace.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  if (size < 1 || size > 1024) return 0;
  const std::string message(reinterpret_cast<const char*>(data), size);
  std::string shown;
  if (message.compare(0, 9, "REGISTER:") == 0) {
    shown = "REGISTER:";
  } else if (message.compare(0, 9, "PASSWORD:") == 0) {
    shown = "PASSWORD:";
  } else {
    shown = message.substr(0, message.find('\0'));
  }
  const std::string want = "---> '" + shown + "'\n";

  const std::string_view text =
      device::traced_text({message.data(), message.size()});
  char line[1100];
  const int length =
      std::snprintf(line, sizeof line, device::trace_message_format,
                    static_cast<int>(text.size()), text.data());
  if (length < 0 || std::string(line, static_cast<std::size_t>(length)) != want)
    std::abort();
  return 0;
}
