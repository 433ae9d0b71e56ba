// What the fence agent is asked to do: its options as the fencer gives them
// (key=value lines on standard input) or as a person does (flags), and the
// checks made on them before anything is connected. Pure: no I/O.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "common/rendezvous.h"

namespace device::agent {

// The longest values that still fit one message of the device: "OFF:" or
// "ON:" with the plug and a newline, "REGISTER:" or "PASSWORD:" with the
// password and a newline.
inline constexpr std::size_t max_plug_length = chunk_size - 5;
inline constexpr std::size_t max_password_length = chunk_size - 10;
inline constexpr std::size_t max_script_length = 4096;
inline constexpr std::size_t max_action_length = 16;
inline constexpr std::size_t max_timeout_length = 16;

// How long the whole action may take, in milliseconds: the connection, the
// password script and every reply.
inline constexpr unsigned default_login_timeout_ms = 5000;
inline constexpr unsigned max_login_timeout_ms = 3600 * 1000;

// A value of fixed room; `given` tells a value set empty from one never set.
// A value too long for the room is remembered as such (`overflow`, nothing
// kept), so that it is judged with the others once all are read, and a
// later value of the same key still replaces it.
template <std::size_t room>
struct bounded_text {
  std::array<char, room> bytes{};
  std::size_t size = 0;
  bool given = false;
  bool overflow = false;

  constexpr std::string_view view() const { return {bytes.data(), size}; }
  constexpr void assign(std::string_view value) {
    given = true;
    overflow = value.size() > room;
    size = overflow ? 0 : value.size();
    for (std::size_t i = 0; i < size; ++i) bytes[i] = value[i];
  }
};

enum class action {
  off,
  on,
  reboot,  // off, then on
  monitor,
  metadata,
  validate_all,
  status,  // refused: the device keeps no power state
  list,    // refused: the device keeps no list of plugs
  unknown,
};

struct action_name {
  std::string_view name;
  action value;
};

inline constexpr std::array<action_name, 10> action_names{{
    {"off", action::off},
    {"on", action::on},
    {"reboot", action::reboot},
    {"monitor", action::monitor},
    {"metadata", action::metadata},
    {"meta-data", action::metadata},
    {"validate-all", action::validate_all},
    {"status", action::status},
    {"list", action::list},
    {"list-status", action::list},
}};

constexpr action action_named(std::string_view name) {
  for (const action_name& entry : action_names) {
    if (entry.name == name) return entry.value;
  }
  return action::unknown;
}

// Why the options cannot be used: which option, and what is wrong with it.
// Neither ever holds a password.
struct problem {
  std::string_view option;
  std::string_view text;
  constexpr bool found() const { return !text.empty(); }
};

// The options as given, the last value of each key; check_options judges
// them.
struct agent_options {
  bounded_text<max_action_length> action_text;  // "reboot" when not given
  bounded_text<max_plug_length> plug;
  bounded_text<max_password_length> password;
  bounded_text<max_script_length> password_script;
  bounded_text<max_timeout_length> login_timeout;

  constexpr action requested() const {
    return action_text.given && !action_text.overflow
               ? action_named(action_text.view())
           : action_text.given ? action::unknown
                               : action::reboot;
  }
  // Once check_options has passed them: never 0.
  constexpr unsigned login_timeout_ms() const;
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

// Printable ASCII, as the device requires of its password; a plug must not
// carry a line break into the switch message either.
constexpr bool printable(std::string_view text) {
  for (char c : text) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

constexpr unsigned agent_options::login_timeout_ms() const {
  return login_timeout.given ? parse_timeout_ms(login_timeout.view())
                             : default_login_timeout_ms;
}

// Takes one option by the fencer's key name, old names included. Unknown
// keys are ignored, as the fencer adds some of its own (nodename, nodeid).
// The last value of a key wins, whatever an earlier one was.
constexpr void set_option(agent_options& options, std::string_view key,
                          std::string_view value) {
  if (key == "action") {
    options.action_text.assign(value);
  } else if (key == "plug" || key == "port") {
    options.plug.assign(value);
  } else if (key == "password" || key == "passwd") {
    options.password.assign(value);
  } else if (key == "password_script" || key == "passwd_script") {
    options.password_script.assign(value);
  } else if (key == "login_timeout") {
    options.login_timeout.assign(value);
  }
}

// The first `count` bytes of `text` (all of it when shorter). string_view's
// own substr may throw, which would bring in the C++ run-time library.
constexpr std::string_view first_bytes(std::string_view text,
                                       std::size_t count) {
  return {text.data(), count < text.size() ? count : text.size()};
}

// Reads the fencer's form: one key=value a line; lines that start with '#'
// and empty lines are skipped; a line without '=' is a key with an empty
// value; a carriage return before the newline is dropped.
constexpr void read_option_lines(agent_options& options,
                                 std::string_view text) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = first_bytes(text, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
      set_option(options, line, {});
      continue;
    }
    std::string_view value = line;
    value.remove_prefix(equals + 1);
    set_option(options, first_bytes(line, equals), value);
  }
}

// Whether the options serve the action: a value that cannot be used, or one
// that the action cannot go without. metadata needs nothing.
constexpr problem check_options(const agent_options& options) {
  if (options.plug.overflow) return {"plug", "too long"};
  if (options.password.overflow) return {"password", "too long"};
  if (options.password_script.overflow) return {"password_script", "too long"};
  if (options.login_timeout_ms() == 0) {
    return {"login_timeout",
            "must be a number of seconds above 0, at most 3600"};
  }
  const action wanted = options.requested();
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
    return {"password", "must be 1 to 1014 printable ASCII characters"};
  }
  const bool switches =
      wanted == action::off || wanted == action::on || wanted == action::reboot;
  if (switches && !options.plug.given) return {"plug", "missing"};
  if (options.plug.given &&
      (options.plug.size == 0 || !printable(options.plug.view()))) {
    return {"plug", "must be 1 to 1019 printable ASCII characters"};
  }
  return {};
}

}  // namespace device::agent
