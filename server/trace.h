// What the server's trace shows of each message.
#pragma once

#include <string.h>

#include <cstddef>
#include <string_view>

#include "server/protocol.h"

namespace device {

inline constexpr char trace_link_established[] = "Link established...\n";
inline constexpr char trace_link_closed[] = "Link closed\n";
// A message's line: the opening, the pieces of its shown text, the closing.
inline constexpr char trace_message_opening[] = "---> '";
inline constexpr char trace_message_closing[] = "'\n";
// Stands for each copy of the device password in a shown text, whatever the
// password's length, so the trace does not tell that either.
inline constexpr std::string_view password_mask = "********";

// A message that begins with "REGISTER:" or "PASSWORD:" shows the keyword
// alone, so none of the bytes after it reach the trace.
constexpr bool shown_as_keyword(message_bytes message) {
  const std::size_t index = keyword_index(message);
  return index != no_keyword && keyword_rules[index].carries_password;
}

// The text that stands between the quotes of a message's line, before
// masking: the keyword alone (see above), or else the message's bytes up to
// its first NUL.
constexpr std::string_view traced_text(message_bytes message) {
  if (shown_as_keyword(message)) {
    return keyword_rules[keyword_index(message)].keyword;
  }
  std::size_t length = 0;
  while (length < message.size() && message[length] != '\0') ++length;
  return {message.data(), length};
}

// Calls emit(piece) for each piece of what stands between the quotes, in
// order. A keyword alone is shown as it is. Any other text is shown with
// each copy of `device_password` replaced by password_mask: a near-miss of a
// keyword ("register:", a leading blank, a line before it) still carries the
// password, and so does the second half of a registration that arrived in
// two reads. The search goes on after each copy it replaces; memmem keeps it
// linear in the text. `device_password` is never empty.
template <typename Emit>
void for_each_traced_piece(message_bytes message,
                           std::string_view device_password, Emit&& emit) {
  std::string_view text = traced_text(message);
  if (shown_as_keyword(message)) {
    emit(text);
    return;
  }
  for (;;) {
    const void* found = memmem(text.data(), text.size(), device_password.data(),
                               device_password.size());
    if (found == nullptr) break;
    const auto at =
        static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
    emit(text.substr(0, at));
    emit(password_mask);
    text.remove_prefix(at + device_password.size());
  }
  emit(text);
}

}  // namespace device
