// The words on the device's wire, and the sizes that follow from them:
// shared by the server that judges messages and by the client and the agent
// that send them, so that each number is stated once. Pure and constexpr.
#pragma once

#include <cstddef>
#include <string_view>

namespace device {

// Every read of every program asks for this many bytes: one read on a link
// is one message, so this is also the longest message.
inline constexpr std::size_t chunk_size = 1024;

inline constexpr std::string_view reply_ok = "OK\n";
inline constexpr std::string_view reply_invalid = "INVALID\n";

inline constexpr std::string_view keyword_register = "REGISTER:";
inline constexpr std::string_view keyword_password = "PASSWORD:";
inline constexpr std::string_view keyword_status = "STATUS:";
inline constexpr std::string_view keyword_on = "ON:";
inline constexpr std::string_view keyword_off = "OFF:";
// Every message a sender builds ends with a newline.
inline constexpr char message_end = '\n';

// The password of "REGISTER:" and "PASSWORD:" starts right after the colon.
inline constexpr std::size_t password_offset = 9;
static_assert(keyword_register.size() == password_offset);
static_assert(keyword_password.size() == password_offset);

// The longest password and plug that one message still carries with its
// keyword and its newline ("OFF:" is the longer switch keyword).
inline constexpr std::size_t max_password_length =
    chunk_size - password_offset - 1;
static_assert(keyword_off.size() >= keyword_on.size());
inline constexpr std::size_t max_plug_length =
    chunk_size - keyword_off.size() - 1;

// What a password and a plug may hold: printable ASCII, so that neither can
// carry a line break or a NUL into a message.
inline constexpr char printable_low = 0x20, printable_high = 0x7e;
constexpr bool printable(std::string_view text) {
  for (char c : text) {
    if (c < printable_low || c > printable_high) return false;
  }
  return true;
}

// True when `text` says "1 to <most> " with `most` in decimal: a message
// that states a limit must state the one above.
constexpr bool states_range(std::string_view text, std::size_t most) {
  char digits[24]{};
  std::size_t length = 0;
  do {
    digits[length++] = static_cast<char>('0' + most % 10);
    most /= 10;
  } while (most != 0);
  char wanted[32] = {'1', ' ', 't', 'o', ' '};
  std::size_t size = 5;
  while (length > 0) wanted[size++] = digits[--length];
  wanted[size++] = ' ';
  // A plain search: the library's find is not constant under the
  // sanitizers.
  for (std::size_t at = 0; at + size <= text.size(); ++at) {
    std::size_t same = 0;
    while (same < size && text[at + same] == wanted[same]) ++same;
    if (same == size) return true;
  }
  return false;
}
static_assert(states_range("of 1 to 1014 bytes", 1014));
static_assert(!states_range("of 1 to 10145 bytes", 1014));
static_assert(!states_range("of 1 to 101 bytes", 1014));

}  // namespace device
