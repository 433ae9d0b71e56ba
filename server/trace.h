// What the server's trace shows of each message.
#pragma once

#include <cstddef>
#include <string_view>

#include "common/mask.h"
#include "server/protocol.h"

namespace device {

inline constexpr char trace_link_established[] = "Link established...\n";
inline constexpr char trace_link_closed[] = "Link closed\n";
// A message's line: the opening, the pieces of its shown text, the closing.
inline constexpr char trace_message_opening[] = "---> '";
inline constexpr char trace_message_closing[] = "'\n";

// The text that stands between the quotes of a message's line, before
// masking, given the message's kind as classify judged it: a message that
// begins with "REGISTER:" or "PASSWORD:" shows the keyword alone, so none of
// the bytes after it reach the trace; any other, its bytes up to its first
// NUL.
constexpr std::string_view traced_text(message_bytes message,
                                       message_kind kind) {
  const std::string_view keyword = password_keyword(kind);
  if (!keyword.empty()) return keyword;
  std::size_t length = 0;
  while (length < message.size() && message[length] != '\0') ++length;
  return {message.data(), length};
}

// Calls emit(piece) for each piece of what stands between the quotes, in
// order. A keyword alone is shown as it is. Any other text is shown with
// each copy of `device_password` masked: a near-miss of a keyword
// ("register:", a leading blank, a line before it) still carries the
// password, and so does the second half of a registration that arrived in
// two reads.
template <typename Emit>
void for_each_traced_piece(message_bytes message, message_kind kind,
                           std::string_view device_password, Emit&& emit) {
  const std::string_view text = traced_text(message, kind);
  if (!password_keyword(kind).empty()) {
    emit(text);
    return;
  }
  for_each_masked_piece(text, device_password, emit);
}

}  // namespace device
