// The checks made on the options before anything is connected, and the
// values they stand for once checked. Pure: no I/O.
#pragma once

#include <string_view>

#include "agent/option_table.h"
#include "common/wire.h"

namespace device::agent {

// How long the whole action may take, in milliseconds: the connection, the
// password script and every reply.
inline constexpr unsigned default_login_timeout_ms = 5000;
inline constexpr unsigned max_login_timeout_ms = 3600 * 1000;

// Why the options cannot be used: which option, and what is wrong with it.
// Neither ever holds a password.
struct problem {
  std::string_view option;
  std::string_view text;
  constexpr bool found() const { return !text.empty(); }
};

// "5", "2.5" or "0.25" seconds as milliseconds; 0 when malformed, zero or
// above max_login_timeout_ms.
constexpr unsigned parse_timeout_ms(std::string_view text) {
  unsigned long whole = 0, fraction = 0, scale = 1000;
  std::size_t i = 0;
  if (text.empty()) return 0;
  for (; i < text.size() && text[i] != '.'; ++i) {
    if (text[i] < '0' || text[i] > '9' || i >= 7) return 0;
    whole = whole * 10 + static_cast<unsigned long>(text[i] - '0');
  }
  if (i < text.size()) {  // the fraction, to milliseconds
    if (i == 0 || i + 1 == text.size()) return 0;
    for (++i; i < text.size(); ++i) {
      if (text[i] < '0' || text[i] > '9') return 0;
      if (scale > 1) {
        scale /= 10;
        fraction += static_cast<unsigned long>(text[i] - '0') * scale;
      }
    }
  }
  const unsigned long total = whole * 1000 + fraction;
  if (total == 0 || total > max_login_timeout_ms) return 0;
  return static_cast<unsigned>(total);
}

// What the checks say of a value of the wrong length or bytes.
inline constexpr char password_length_rule[] =
    "must be 1 to 1014 printable ASCII characters";
inline constexpr char plug_length_rule[] =
    "must be 1 to 1019 printable ASCII characters";
inline constexpr char boolean_rule[] =
    "must be 1 or 0 (or yes, no, on, off, true, false)";
static_assert(states_range(password_length_rule, max_password_length));
static_assert(states_range(plug_length_rule, max_plug_length));

// `value` read as a boolean: 1, yes, on, true (or nothing) and 0, no, off,
// false, in any case; -1 for anything else.
constexpr int boolean_value(std::string_view value) {
  auto is = [value](std::string_view word) {
    if (value.size() != word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
      const char c = value[i] >= 'A' && value[i] <= 'Z'
                         ? static_cast<char>(value[i] - 'A' + 'a')
                         : value[i];
      if (c != word[i]) return false;
    }
    return true;
  };
  if (value.empty() || is("1") || is("yes") || is("on") || is("true")) {
    return 1;
  }
  if (is("0") || is("no") || is("off") || is("false")) return 0;
  return -1;
}

// The action asked for: reboot when none is given.
constexpr action requested(const agent_options& options) {
  const auto& text = options.action_text;
  return text.given && !text.overflow ? action_named(text.view())
         : text.given                 ? action::unknown
                                      : action::reboot;
}

// Once check_options has passed them: never 0.
constexpr unsigned login_timeout_ms(const agent_options& options) {
  return options.login_timeout.given
             ? parse_timeout_ms(options.login_timeout.view())
             : default_login_timeout_ms;
}
constexpr bool is_verbose(const agent_options& options) {
  return options.verbose.given && boolean_value(options.verbose.view()) == 1;
}
constexpr bool is_quiet(const agent_options& options) {
  return options.quiet.given && boolean_value(options.quiet.view()) == 1;
}

// Whether the options serve the action: a value that cannot be used, or one
// that the action cannot go without. metadata needs nothing.
constexpr problem check_options(const agent_options& options) {
  if (options.plug.overflow) return {"plug", "too long"};
  if (options.password.overflow) return {"password", "too long"};
  if (options.password_script.overflow) return {"password_script", "too long"};
  if (options.debug_file.overflow) return {"debug_file", "too long"};
  if (options.debug_file.given && options.debug_file.size == 0) {
    return {"debug_file", "must name a file"};
  }
  if (options.socket.overflow) return {"socket", "too long"};
  if (options.socket.given &&
      (options.socket.size == 0 || options.socket.view()[0] != '/')) {
    return {"socket", "must be an absolute path"};
  }
  if (options.verbose.given &&
      (options.verbose.overflow || boolean_value(options.verbose.view()) < 0)) {
    return {"verbose", boolean_rule};
  }
  if (options.quiet.given &&
      (options.quiet.overflow || boolean_value(options.quiet.view()) < 0)) {
    return {"quiet", boolean_rule};
  }
  if (login_timeout_ms(options) == 0) {
    return {"login_timeout",
            "must be a number of seconds above 0, at most 3600"};
  }
  const action wanted = requested(options);
  switch (wanted) {
    case action::metadata:
      return {};
    case action::unknown:
      return {"action", "unknown action"};
    case action::status:
      return {"action",
              "status is not supported: the device keeps no power state"};
    case action::list:
      return {"action",
              "list is not supported: the device keeps no list of plugs"};
    default:
      break;
  }
  if (!options.password.given && !options.password_script.given) {
    return {"password", "neither password nor password_script is given"};
  }
  if (options.password.given &&
      (options.password.size == 0 || !printable(options.password.view()))) {
    return {"password", password_length_rule};
  }
  const bool switches =
      wanted == action::off || wanted == action::on || wanted == action::reboot;
  if (switches && !options.plug.given) return {"plug", "missing"};
  if (options.plug.given &&
      (options.plug.size == 0 || !printable(options.plug.view()))) {
    return {"plug", plug_length_rule};
  }
  return {};
}

}  // namespace device::agent
