// What the server's trace shows of each message.
#pragma once

#include <cstddef>
#include <string_view>

#include "server/protocol.h"

namespace device {

inline constexpr char trace_link_established[] = "Link established...\n";
inline constexpr char trace_link_closed[] = "Link closed\n";
// The message is always an argument of this format, never the format.
inline constexpr char trace_message_format[] = "---> '%.*s'\n";

// The text that stands between the quotes of a message's trace line. A
// message that begins with "REGISTER:" or "PASSWORD:" shows the keyword
// alone, so the device password never reaches the trace; any other shows its
// bytes up to the first NUL.
constexpr std::string_view traced_text(message_bytes message) {
  if (begins_with(message, keyword_register)) return keyword_register;
  if (begins_with(message, keyword_password)) return keyword_password;
  std::size_t length = 0;
  while (length < message.size() && message[length] != '\0') ++length;
  return {message.data(), length};
}

}  // namespace device
