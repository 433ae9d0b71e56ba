// The agent's options, once: a row each, with where its value is kept, the
// fencer's key and its old name, the flag, the value's kind, its default
// and what it is for. The parsing of both forms (option_lines.h and the
// flags), the usage and the metadata are all made from this table; a new
// option is a field of agent_options and a row. Pure: no I/O.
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
};

// Where a row keeps its value.
template <auto field>
constexpr void store(agent_options& options, std::string_view value) {
  (options.*field).assign(value);
}
template <auto flag>
constexpr void raise(agent_options& options, std::string_view) {
  options.*flag = true;
}

enum class value_kind : unsigned char {
  text,     // any bytes, judged by check_options
  seconds,  // login_timeout's form
  boolean,  // a flag; on standard input 1/0, yes/no, on/off, true/false
};

struct option_entry {
  // Where the option's value goes: store<&agent_options::field>, or
  // raise<&agent_options::flag> for a flag alone.
  void (*set)(agent_options&, std::string_view);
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
    {store<&agent_options::action_text>, "action", "", 'o', "action", "action",
     value_kind::text, "reboot", true, "Fencing action"},
    {store<&agent_options::plug>, "plug", "port", 'n', "plug", "id",
     value_kind::text, "", false,
     "Node name sent to the device with OFF: and ON:"},
    {store<&agent_options::password>, "password", "passwd", 'p', "password",
     "password", value_kind::text, "", false, "Device password"},
    {store<&agent_options::password_script>, "password_script", "passwd_script",
     'S', "password-script", "script", value_kind::text, "", false,
     "Script run with /bin/sh -c whose first line of output is the device "
     "password; it must exit with status 0 within login_timeout"},
    {store<&agent_options::login_timeout>, "login_timeout", "", 0,
     "login-timeout", "seconds", value_kind::seconds, "5", false,
     "Seconds the whole action may take: the password script, the connection "
     "and every reply"},
    {store<&agent_options::socket>, "socket", "", 's', "socket", "path",
     value_kind::text, rendezvous_path, false,
     "The device's socket: an absolute path to a socket file itself (a link "
     "there is not followed), owned by root or by this user"},
    {store<&agent_options::verbose>, "verbose", "", 'v', "verbose", "",
     value_kind::boolean, "", false,
     "Each exchange with the device on standard error, the password never "
     "shown"},
    {store<&agent_options::debug_file>, "debug_file", "debug", 'D',
     "debug-file", "file", value_kind::text, "", false,
     "Each exchange with the device, and any failure, appended to this file"},
    {store<&agent_options::quiet>, "quiet", "", 'q', "quiet", "",
     value_kind::boolean, "", false,
     "No failure report on standard error; the exit status and the verbose "
     "and debug output stay"},
    {raise<&agent_options::version>, "version", "", 'V', "version", "",
     value_kind::boolean, "", false, "Display version information and exit"},
    {raise<&agent_options::help>, "help", "", 'h', "help", "",
     value_kind::boolean, "", false, "Display help and exit"},
}};

// The socket's default is the rendezvous path, named in one place.
static_assert([] {
  for (const option_entry& entry : option_table) {
    if (entry.key == "socket") {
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
constexpr void set_option(agent_options& options, const option_entry& entry,
                          std::string_view value) {
  entry.set(options, value);
}

// Takes one option by the fencer's key name, old names included. The keys
// the fencer adds of its own are taken quietly; any other unknown key is
// kept, by name, for a warning.
constexpr void set_option(agent_options& options, std::string_view key,
                          std::string_view value) {
  const option_entry* entry = option_keyed(key);
  if (entry != nullptr) {
    set_option(options, *entry, value);
    return;
  }
  if (fencer_key(key)) return;
  if (options.unknown_count < options.unknown.size()) {
    options.unknown[options.unknown_count++] = key;
  } else {
    options.more_unknown = true;
  }
}

}  // namespace device::agent
