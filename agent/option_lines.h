// The fencer's form of the options: key=value lines on standard input, as
// fence agents read them. Pure: no I/O.
#pragma once

#include <cstddef>
#include <string_view>

#include "agent/option_table.h"

namespace device::agent {

// The first `count` bytes of `text` (all of it when shorter). string_view's
// own substr may throw, which would bring in the C++ run-time library.
constexpr std::string_view first_bytes(std::string_view text,
                                       std::size_t count) {
  return {text.data(), count < text.size() ? count : text.size()};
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

}  // namespace device::agent
