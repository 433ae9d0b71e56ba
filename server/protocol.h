// The control protocol of one link: which reply a message gets and in which
// state the link goes on. Pure and constexpr: no I/O, no state between calls.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

namespace device {

// Every link starts unregistered; only handle_message moves it, and nothing
// of it outlives the link.
enum class link_state : unsigned char {
  unregistered = 0,
  registered = 1,
  authenticated = 2,
};

inline constexpr std::string_view reply_ok = "OK\n";
inline constexpr std::string_view reply_invalid = "INVALID\n";

inline constexpr std::string_view keyword_register = "REGISTER:";
inline constexpr std::string_view keyword_password = "PASSWORD:";
inline constexpr std::string_view keyword_status = "STATUS:";
inline constexpr std::string_view keyword_on = "ON:";
inline constexpr std::string_view keyword_off = "OFF:";

// The password of "REGISTER:" and "PASSWORD:" starts right after the colon.
inline constexpr std::size_t password_offset = 9;
static_assert(keyword_register.size() == password_offset);
static_assert(keyword_password.size() == password_offset);

// A message is the bytes of one read on a link, 1 to chunk_size of them.
using message_bytes = std::span<const char>;

struct outcome {
  std::string_view reply;  // reply_ok or reply_invalid, sent as one write
  link_state next;
};

// True when the message is at least as long as the keyword and its first
// bytes are the keyword's. Nothing is skipped and no case is folded.
constexpr bool begins_with(message_bytes message, std::string_view keyword) {
  if (message.size() < keyword.size()) return false;
  for (std::size_t i = 0; i < keyword.size(); ++i) {
    if (message[i] != keyword[i]) return false;
  }
  return true;
}

// True when the bytes from password_offset are the password and then "\n";
// whatever follows them is ignored. Every one of those bytes is compared
// whatever the outcome, so the time taken does not tell where the first
// difference lies. A byte the message lacks counts as NUL, which neither the
// password nor the newline ever is.
constexpr bool password_follows(message_bytes message,
                                std::string_view password) {
  unsigned difference = 0;
  for (std::size_t i = 0; i <= password.size(); ++i) {
    const std::size_t at = password_offset + i;
    const char expected = i < password.size() ? password[i] : '\n';
    const char actual = at < message.size() ? message[at] : '\0';
    difference |= static_cast<unsigned char>(expected ^ actual);
  }
  return difference == 0;
}

// The rows of the transition table: what a message is, as far as the
// protocol cares.
enum class message_kind : unsigned char {
  register_with_password,
  register_other,
  password_with_password,
  password_other,
  command,  // "STATUS:", "ON:" or "OFF:", whatever follows
  unknown,
};

// Keywords are tested in this order; no keyword is a prefix of another, so a
// message begins with at most one.
constexpr message_kind classify(message_bytes message,
                                std::string_view device_password) {
  if (begins_with(message, keyword_register)) {
    return password_follows(message, device_password)
               ? message_kind::register_with_password
               : message_kind::register_other;
  }
  if (begins_with(message, keyword_password)) {
    return password_follows(message, device_password)
               ? message_kind::password_with_password
               : message_kind::password_other;
  }
  if (begins_with(message, keyword_status) ||
      begins_with(message, keyword_on) || begins_with(message, keyword_off)) {
    return message_kind::command;
  }
  return message_kind::unknown;
}

namespace transition {
inline constexpr outcome ok_registered{reply_ok, link_state::registered};
inline constexpr outcome ok_authenticated{reply_ok, link_state::authenticated};
inline constexpr outcome stay_unregistered{reply_invalid,
                                           link_state::unregistered};
inline constexpr outcome stay_registered{reply_invalid, link_state::registered};
inline constexpr outcome stay_authenticated{reply_invalid,
                                            link_state::authenticated};
}  // namespace transition

// Reply and next state, by message_kind (row) and current link_state
// (column). A correct registration is taken in every state, the password only
// when registered, commands only when authenticated; a refused message never
// changes the state, and nothing leads back to unregistered.
// clang-format off
inline constexpr std::array<std::array<outcome, 3>, 6> transition_table{{
    //                           unregistered     registered       authenticated
    /* register_with_password */ {{transition::ok_registered,     transition::ok_registered,    transition::ok_registered}},
    /* register_other         */ {{transition::stay_unregistered, transition::stay_registered,  transition::stay_authenticated}},
    /* password_with_password */ {{transition::stay_unregistered, transition::ok_authenticated, transition::stay_authenticated}},
    /* password_other         */ {{transition::stay_unregistered, transition::stay_registered,  transition::stay_authenticated}},
    /* command                */ {{transition::stay_unregistered, transition::stay_registered,  transition::ok_authenticated}},
    /* unknown                */ {{transition::stay_unregistered, transition::stay_registered,  transition::stay_authenticated}},
}};
// clang-format on

// The reply to one message and the link's new state. No other effect, and it
// cannot fail.
constexpr outcome handle_message(link_state current, message_bytes message,
                                 std::string_view device_password) {
  const auto row = static_cast<std::size_t>(classify(message, device_password));
  const auto column = static_cast<std::size_t>(current);
  return transition_table[row][column];
}

}  // namespace device
