// The control protocol of one link: which reply a message gets and in which
// state the link goes on. Pure and constexpr: no I/O, no state between calls.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

#include "common/wire.h"

namespace device {

// Every link starts unregistered; only handle_message moves it, and nothing
// of it outlives the link.
enum class link_state : unsigned char {
  unregistered = 0,
  registered = 1,
  authenticated = 2,
};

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
// protocol cares. `unknown` stays last: it gives the table its height.
enum class message_kind : unsigned char {
  register_with_password,
  register_other,
  password_with_password,
  password_other,
  command,  // "STATUS:", "ON:" or "OFF:", whatever follows
  unknown,
};

inline constexpr std::size_t message_kind_count =
    static_cast<std::size_t>(message_kind::unknown) + 1;
inline constexpr std::size_t link_state_count =
    static_cast<std::size_t>(link_state::authenticated) + 1;

// The keywords, in the order they are tested, and what a message that
// begins with each one is. A keyword that carries the password is followed
// by it at password_offset; the password check picks between the two kinds.
// A fourth command is one more line here.
struct keyword_rule {
  std::string_view keyword;
  bool carries_password;
  message_kind with_password;  // the only kind when it carries none
  message_kind otherwise;
};

inline constexpr std::array<keyword_rule, 5> keyword_rules{{
    {keyword_register, true, message_kind::register_with_password,
     message_kind::register_other},
    {keyword_password, true, message_kind::password_with_password,
     message_kind::password_other},
    {keyword_status, false, message_kind::command, message_kind::command},
    {keyword_on, false, message_kind::command, message_kind::command},
    {keyword_off, false, message_kind::command, message_kind::command},
}};

// No keyword is a prefix of another, so a message begins with at most one
// and the order of the tests does not matter.
constexpr bool keywords_are_prefix_free() {
  for (std::size_t a = 0; a < keyword_rules.size(); ++a) {
    for (std::size_t b = 0; b < keyword_rules.size(); ++b) {
      if (a != b &&
          keyword_rules[b].keyword.starts_with(keyword_rules[a].keyword)) {
        return false;
      }
    }
  }
  return true;
}
static_assert(keywords_are_prefix_free());

constexpr bool password_keywords_end_at_the_offset() {
  for (const keyword_rule& rule : keyword_rules) {
    if (rule.carries_password && rule.keyword.size() != password_offset) {
      return false;
    }
  }
  return true;
}
static_assert(password_keywords_end_at_the_offset());

// The place in keyword_rules of the keyword the message begins with, or
// no_keyword.
inline constexpr std::size_t no_keyword = keyword_rules.size();
constexpr std::size_t keyword_index(message_bytes message) {
  for (std::size_t i = 0; i < keyword_rules.size(); ++i) {
    if (begins_with(message, keyword_rules[i].keyword)) return i;
  }
  return no_keyword;
}

constexpr message_kind classify(message_bytes message,
                                std::string_view device_password) {
  const std::size_t index = keyword_index(message);
  if (index == no_keyword) return message_kind::unknown;
  const keyword_rule& rule = keyword_rules[index];
  if (!rule.carries_password) return rule.with_password;
  return password_follows(message, device_password) ? rule.with_password
                                                    : rule.otherwise;
}

// The keyword that carries the password, for a message of that kind:
// "REGISTER:" or "PASSWORD:" whether or not the password followed, and
// nothing for the other kinds. The trace shows such a message as its keyword
// alone.
constexpr std::string_view password_keyword(message_kind kind) {
  for (const keyword_rule& rule : keyword_rules) {
    if (rule.carries_password &&
        (kind == rule.with_password || kind == rule.otherwise)) {
      return rule.keyword;
    }
  }
  return {};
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
// when registered, commands only when authenticated. The checks below the
// table hold it to its rules.
using transition_row = std::array<outcome, link_state_count>;
// clang-format off
inline constexpr std::array<transition_row, message_kind_count> transition_table{{
    //                           unregistered     registered       authenticated
    /* register_with_password */ {{transition::ok_registered,     transition::ok_registered,    transition::ok_registered}},
    /* register_other         */ {{transition::stay_unregistered, transition::stay_registered,  transition::stay_authenticated}},
    /* password_with_password */ {{transition::stay_unregistered, transition::ok_authenticated, transition::stay_authenticated}},
    /* password_other         */ {{transition::stay_unregistered, transition::stay_registered,  transition::stay_authenticated}},
    /* command                */ {{transition::stay_unregistered, transition::stay_registered,  transition::ok_authenticated}},
    /* unknown                */ {{transition::stay_unregistered, transition::stay_registered,  transition::stay_authenticated}},
}};
// clang-format on

// Every cell replies: a row left out (a new message_kind without its row)
// would be all zeros, with no reply at all.
constexpr bool every_cell_replies() {
  for (const transition_row& row : transition_table) {
    for (const outcome& cell : row) {
      if (cell.reply != reply_ok && cell.reply != reply_invalid) return false;
    }
  }
  return true;
}
static_assert(every_cell_replies());

// A refused message never changes the state.
constexpr bool refusals_keep_the_state() {
  for (const transition_row& row : transition_table) {
    for (std::size_t column = 0; column < link_state_count; ++column) {
      if (row[column].reply == reply_invalid &&
          row[column].next != static_cast<link_state>(column)) {
        return false;
      }
    }
  }
  return true;
}
static_assert(refusals_keep_the_state());

// Nothing leads back to unregistered: only a new link starts there.
constexpr bool nothing_leads_back_to_unregistered() {
  for (const transition_row& row : transition_table) {
    for (std::size_t column = 0; column < link_state_count; ++column) {
      if (row[column].next == link_state::unregistered &&
          static_cast<link_state>(column) != link_state::unregistered) {
        return false;
      }
    }
  }
  return true;
}
static_assert(nothing_leads_back_to_unregistered());

// The reply to a message of that kind and the link's new state.
constexpr outcome respond(link_state current, message_kind kind) {
  return transition_table[static_cast<std::size_t>(kind)]
                         [static_cast<std::size_t>(current)];
}

// The reply to one message and the link's new state. No other effect, and it
// cannot fail. The server classifies once and hands the kind to respond and
// to the trace.
constexpr outcome handle_message(link_state current, message_bytes message,
                                 std::string_view device_password) {
  return respond(current, classify(message, device_password));
}

}  // namespace device
