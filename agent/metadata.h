// The agent's self-description, printed for the "metadata" action, and its
// usage, printed for --help: both made at compile time from the option
// table, so that neither can name an option the agent does not take. The
// fencer learns from the description which actions exist and that the node
// to switch is passed as "plug" (or the old "port").
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "agent/options.h"

namespace device::agent {

// Text of a size fixed at compile time, filled by the writers below.
template <std::size_t room>
struct fixed_text {
  std::array<char, room + 1> bytes{};  // and a NUL
  std::size_t size = 0;
  constexpr void add(std::string_view text) {
    for (char c : text) bytes[size++] = c;
  }
  constexpr std::string_view view() const { return {bytes.data(), size}; }
  constexpr const char* c_str() const { return bytes.data(); }
};

// Counts what a writer adds: the room the text needs.
struct text_length {
  std::size_t size = 0;
  constexpr void add(std::string_view text) { size += text.size(); }
};

inline constexpr std::string_view metadata_head =
    R"(<?xml version="1.0" ?>
<resource-agent name="fence_sockdev" shortdesc="Fence agent for the stand-in fencing device on /tmp/stonith.socket">
<longdesc>fence_sockdev fences through the stand-in fencing device, a server on the UNIX-domain socket /tmp/stonith.socket that switches nothing and traces every request. For each action it connects, registers and gives the device password, then sends OFF:plug or ON:plug, or STATUS: for monitor, each after the previous reply has come back. The device must run as root or as the agent's own user. It keeps no power state and no list of plugs, so status and list are not supported.</longdesc>
<vendor-url>file:///usr/share/man/man8/fence_sockdev.8.gz</vendor-url>
<parameters>
)";

inline constexpr std::string_view metadata_tail = R"(</parameters>
<actions>
	<action name="on" automatic="0" />
	<action name="off" />
	<action name="reboot" />
	<action name="monitor" />
	<action name="metadata" />
	<action name="validate-all" />
</actions>
</resource-agent>
)";

// "-n, --plug=[id]", as the metadata's getopt and the usage show a flag.
template <typename Out>
constexpr void write_flag(Out& out, const option_entry& entry) {
  if (entry.letter != 0) {
    const char letter[] = {'-', entry.letter, ',', ' ', '\0'};
    out.add(letter);
  }
  out.add("--");
  out.add(entry.flag);
  if (!entry.value.empty()) {
    out.add("=[");
    out.add(entry.value);
    out.add("]");
  }
}

constexpr std::string_view content_type(value_kind kind) {
  switch (kind) {
    case value_kind::seconds:
      return "second";
    case value_kind::boolean:
      return "boolean";
    default:
      return "string";
  }
}

// One <parameter>: under the option's key, or under its old key marked
// deprecated.
template <typename Out>
constexpr void write_parameter(Out& out, const option_entry& entry, bool old) {
  out.add("\t<parameter name=\"");
  out.add(old ? entry.old_key : entry.key);
  out.add("\" unique=\"0\" required=\"");
  out.add(entry.required && !old ? "1" : "0");
  out.add("\"");
  if (old) {
    out.add(" deprecated=\"1\"");
  } else if (!entry.old_key.empty()) {
    out.add(" obsoletes=\"");
    out.add(entry.old_key);
    out.add("\"");
  }
  out.add(">\n\t\t<getopt mixed=\"");
  write_flag(out, entry);
  out.add("\" />\n\t\t<content type=\"");
  out.add(content_type(entry.kind));
  out.add("\"");
  if (!entry.default_value.empty()) {
    out.add(" default=\"");
    out.add(entry.default_value);
    out.add("\"");
  }
  out.add(" />\n\t\t<shortdesc lang=\"en\">");
  out.add(entry.description);
  out.add("</shortdesc>\n\t</parameter>\n");
}

template <typename Out>
constexpr void write_metadata(Out& out) {
  out.add(metadata_head);
  for (const option_entry& entry : option_table) {
    write_parameter(out, entry, false);
    if (!entry.old_key.empty()) write_parameter(out, entry, true);
  }
  out.add(metadata_tail);
}

inline constexpr std::size_t usage_column = 32;

template <typename Out>
constexpr void write_usage(Out& out) {
  out.add(
      "usage: fence_sockdev [option ...]\n"
      "  With no arguments, the options are read from standard input as\n"
      "  key=value lines, by the keys in brackets below.\n");
  for (const option_entry& entry : option_table) {
    text_length flag;
    write_flag(flag, entry);
    out.add(entry.letter != 0 ? "  " : "      ");
    write_flag(out, entry);
    std::size_t used = flag.size + (entry.letter != 0 ? 2 : 6);
    do {
      out.add(" ");
    } while (++used < usage_column);
    out.add(entry.description);
    if (!entry.default_value.empty()) {
      out.add(" (default ");
      out.add(entry.default_value);
      out.add(")");
    }
    out.add(" [");
    out.add(entry.key);
    if (!entry.old_key.empty()) {
      out.add(", old ");
      out.add(entry.old_key);
    }
    out.add("]\n");
  }
  out.add(
      "  Actions: off, on, reboot (default), monitor, metadata, "
      "validate-all.\n");
}

// The text a writer makes, in exactly the room it needs: the writer runs
// twice at compile time, once to measure and once to fill.
struct metadata_writer {
  template <typename Out>
  constexpr void operator()(Out& out) const {
    write_metadata(out);
  }
};
struct usage_writer {
  template <typename Out>
  constexpr void operator()(Out& out) const {
    write_usage(out);
  }
};

template <typename Writer>
inline constexpr std::size_t written_size = [] {
  text_length length;
  Writer{}(length);
  return length.size;
}();

template <typename Writer>
constexpr fixed_text<written_size<Writer>> written() {
  fixed_text<written_size<Writer>> text;
  Writer{}(text);
  return text;
}

inline constexpr auto metadata_xml = written<metadata_writer>();
inline constexpr auto usage_text = written<usage_writer>();

}  // namespace device::agent
