// What the fence agent is asked to do: its options as the fencer gives them
// (key=value lines on standard input) or as a person does (flags), and the
// checks made on them before anything is connected. Pure: no I/O.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "common/rendezvous.h"
#include "common/wire.h"

namespace device::agent {

// The plug and the password are bounded by the wire (max_plug_length,
// max_password_length); the others by what any sensible value needs.
inline constexpr std::size_t max_script_length = 4096;
inline constexpr std::size_t max_action_length = 16;
inline constexpr std::size_t max_timeout_length = 16;
inline constexpr std::size_t max_path_length = 4096;
inline constexpr std::size_t max_boolean_length = 8;
inline constexpr std::size_t max_unknown_keys = 16;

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

// Every option of the agent, once: the fencer's key and its old name, the
// flag, the value's kind, its default and what it is for. The parsing of
// both forms, the usage and the metadata are all made from this table.
enum class option_id : unsigned char {
  action,
  plug,
  password,
  password_script,
  login_timeout,
  socket,
  verbose,
  debug_file,
  quiet,
  version,
  help,
};

enum class value_kind : unsigned char {
  text,     // any bytes, judged by check_options
  seconds,  // login_timeout's form
  boolean,  // a flag; on standard input 1/0, yes/no, on/off, true/false
};

struct option_entry {
  option_id id;
  std::string_view key;      // on standard input, and in the metadata
  std::string_view old_key;  // a deprecated name of the key, or ""
  char letter;               // the short flag, or 0
  std::string_view flag;     // the long flag, without "--"
  std::string_view value;    // what the flag's value is called, or ""
  value_kind kind;
  std::string_view default_value;  // as the metadata states it
  bool required;                   // as the metadata states it
  std::string_view description;
};

inline constexpr std::array<option_entry, 11> option_table{{
    {option_id::action, "action", "", 'o', "action", "action", value_kind::text,
     "reboot", true, "Fencing action"},
    {option_id::plug, "plug", "port", 'n', "plug", "id", value_kind::text, "",
     false, "Node name sent to the device with OFF: and ON:"},
    {option_id::password, "password", "passwd", 'p', "password", "password",
     value_kind::text, "", false, "Device password"},
    {option_id::password_script, "password_script", "passwd_script", 'S',
     "password-script", "script", value_kind::text, "", false,
     "Script run with /bin/sh -c whose first line of output is the device "
     "password; it must exit with status 0 within login_timeout"},
    {option_id::login_timeout, "login_timeout", "", 0, "login-timeout",
     "seconds", value_kind::seconds, "5", false,
     "Seconds the whole action may take: the password script, the connection "
     "and every reply"},
    {option_id::socket, "socket", "", 's', "socket", "path", value_kind::text,
     rendezvous_path, false,
     "The device's socket: an absolute path to a socket file itself (a link "
     "there is not followed), owned by root or by this user"},
    {option_id::verbose, "verbose", "", 'v', "verbose", "", value_kind::boolean,
     "", false,
     "Each exchange with the device on standard error, the password never "
     "shown"},
    {option_id::debug_file, "debug_file", "debug", 'D', "debug-file", "file",
     value_kind::text, "", false,
     "Each exchange with the device, and any failure, appended to this file"},
    {option_id::quiet, "quiet", "", 'q', "quiet", "", value_kind::boolean, "",
     false,
     "No failure report on standard error; the exit status and the verbose "
     "and debug output stay"},
    {option_id::version, "version", "", 'V', "version", "", value_kind::boolean,
     "", false, "Display version information and exit"},
    {option_id::help, "help", "", 'h', "help", "", value_kind::boolean, "",
     false, "Display help and exit"},
}};

// The socket's default is the rendezvous path, named in one place.
static_assert([] {
  for (const option_entry& entry : option_table) {
    if (entry.id == option_id::socket) {
      return entry.default_value == rendezvous_path;
    }
  }
  return false;
}());

// Keys that the fencer passes of its own, taken without a word.
inline constexpr std::array<std::string_view, 2> fencer_keys{"nodename",
                                                             "nodeid"};

// The table's texts go into XML attributes and a usage text as they are.
constexpr bool table_texts_are_plain() {
  for (const option_entry& entry : option_table) {
    for (std::string_view text :
         {entry.key, entry.old_key, entry.flag, entry.value,
          entry.default_value, entry.description}) {
      for (char c : text) {
        if (c == '<' || c == '&' || c == '"' || c == '\n') return false;
      }
    }
  }
  return true;
}
static_assert(table_texts_are_plain());

// Every option has a key (its name in the metadata), and each key, old
// key, letter and long flag stands for one option only; keys are written
// with '_' alone (a '-' in a given key reads as '_').
constexpr bool table_names_are_unique() {
  for (std::size_t a = 0; a < option_table.size(); ++a) {
    const option_entry& one = option_table[a];
    if (one.key.empty()) return false;
    for (char c : one.key) {
      if (c == '-') return false;
    }
    for (std::size_t b = a + 1; b < option_table.size(); ++b) {
      const option_entry& other = option_table[b];
      for (std::string_view name : {one.key, one.old_key}) {
        if (!name.empty() && (name == other.key || name == other.old_key)) {
          return false;
        }
      }
      if (one.letter != 0 && one.letter == other.letter) return false;
      if (one.flag == other.flag) return false;
    }
  }
  return true;
}
static_assert(table_names_are_unique());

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
  bounded_text<max_path_length> debug_file;
  bounded_text<max_path_length> socket;  // rendezvous_path when not given
  bounded_text<max_boolean_length> verbose;
  bounded_text<max_boolean_length> quiet;
  bool version = false;  // flags alone
  bool help = false;
  // Keys that are no option of the agent, by name, for a warning each.
  std::array<std::string_view, max_unknown_keys> unknown{};
  std::size_t unknown_count = 0;
  bool more_unknown = false;  // more than max_unknown_keys of them
  // Lines that are not key=value, or whose key does not look like one
  // (`password S3cret`, `password:S3cret`, a bare word): counted, never
  // kept, as they may hold a password that lost its '='.
  std::size_t shapeless_lines = 0;

  constexpr action requested() const {
    return action_text.given && !action_text.overflow
               ? action_named(action_text.view())
           : action_text.given ? action::unknown
                               : action::reboot;
  }
  // Once check_options has passed them: never 0.
  constexpr unsigned login_timeout_ms() const;
  constexpr bool is_verbose() const;
  constexpr bool is_quiet() const;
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

constexpr unsigned agent_options::login_timeout_ms() const {
  return login_timeout.given ? parse_timeout_ms(login_timeout.view())
                             : default_login_timeout_ms;
}

// The first `count` bytes of `text` (all of it when shorter). string_view's
// own substr may throw, which would bring in the C++ run-time library.
constexpr std::string_view first_bytes(std::string_view text,
                                       std::size_t count) {
  return {text.data(), count < text.size() ? count : text.size()};
}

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

constexpr bool agent_options::is_verbose() const {
  return verbose.given && boolean_value(verbose.view()) == 1;
}
constexpr bool agent_options::is_quiet() const {
  return quiet.given && boolean_value(quiet.view()) == 1;
}

// True when `given` names `key`, with '-' read as '_'.
constexpr bool same_key(std::string_view given, std::string_view key) {
  if (key.empty() || given.size() != key.size()) return false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    if ((given[i] == '-' ? '_' : given[i]) != key[i]) return false;
  }
  return true;
}

// Whether `key` is one the fencer adds of its own.
constexpr bool fencer_key(std::string_view key) {
  for (std::string_view own : fencer_keys) {
    if (same_key(key, own)) return true;
  }
  return false;
}

// The option of the table that `key` names, by its key or old key; nullptr
// for none.
constexpr const option_entry* option_keyed(std::string_view key) {
  for (const option_entry& entry : option_table) {
    if (same_key(key, entry.key) || same_key(key, entry.old_key)) return &entry;
  }
  return nullptr;
}

// Sets one option of the table. The last value of an option wins, whatever
// an earlier one was.
constexpr void set_option(agent_options& options, option_id id,
                          std::string_view value) {
  switch (id) {
    case option_id::action:
      options.action_text.assign(value);
      break;
    case option_id::plug:
      options.plug.assign(value);
      break;
    case option_id::password:
      options.password.assign(value);
      break;
    case option_id::password_script:
      options.password_script.assign(value);
      break;
    case option_id::login_timeout:
      options.login_timeout.assign(value);
      break;
    case option_id::debug_file:
      options.debug_file.assign(value);
      break;
    case option_id::socket:
      options.socket.assign(value);
      break;
    case option_id::verbose:
      options.verbose.assign(value);
      break;
    case option_id::quiet:
      options.quiet.assign(value);
      break;
    case option_id::version:
      options.version = true;
      break;
    case option_id::help:
      options.help = true;
      break;
  }
}

// Takes one option by the fencer's key name, old names included. The keys
// the fencer adds of its own are taken quietly; any other unknown key is
// kept, by name, for a warning.
constexpr void set_option(agent_options& options, std::string_view key,
                          std::string_view value) {
  const option_entry* entry = option_keyed(key);
  if (entry != nullptr) {
    set_option(options, entry->id, value);
    return;
  }
  if (fencer_key(key)) return;
  if (options.unknown_count < options.unknown.size()) {
    options.unknown[options.unknown_count++] = key;
  } else {
    options.more_unknown = true;
  }
}

// The longest key named in a warning.
inline constexpr std::size_t max_key_length = 64;

// Whether `key` looks like a key: 1 to max_key_length letters, digits, '_'
// and '-'. Only such a key is ever named.
constexpr bool key_shaped(std::string_view key) {
  if (key.empty() || key.size() > max_key_length) return false;
  for (char c : key) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter && !(c >= '0' && c <= '9') && c != '_' && c != '-')
      return false;
  }
  return true;
}

// Whether `key` names an option of the table or one the fencer adds.
constexpr bool known_key(std::string_view key) {
  return option_keyed(key) != nullptr || fencer_key(key);
}

// `text` without the blanks (spaces and tabs) around it.
constexpr std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
    text.remove_suffix(1);
  }
  return text;
}

// A value without the one pair of quotes, " or ', that may surround it.
constexpr std::string_view unquoted(std::string_view value) {
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    value.remove_prefix(1);
    value.remove_suffix(1);
  }
  return value;
}

// Reads the fencer's form: one key=value a line; lines that start with '#'
// and empty lines are skipped; a line without '=' that names an option is
// that key with an empty value; a carriage return before the newline is
// dropped; blanks around the key and the value, and one pair of quotes
// around the value, are not part of them. Any other line without '=', and
// a line whose key does not look like one, is counted as shapeless. The
// unknown keys point into `text`, which must outlive options.
constexpr void read_option_lines(agent_options& options,
                                 std::string_view text) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = first_bytes(text, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trimmed(line);
    if (line.empty() || line.front() == '#') continue;
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
      if (known_key(line)) {
        set_option(options, line, {});
      } else {
        ++options.shapeless_lines;
      }
      continue;
    }
    const std::string_view key = trimmed(first_bytes(line, equals));
    if (!key_shaped(key)) {
      ++options.shapeless_lines;
      continue;
    }
    std::string_view value = line;
    value.remove_prefix(equals + 1);
    set_option(options, key, unquoted(trimmed(value)));
  }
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
