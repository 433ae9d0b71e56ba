// Holds the trace line of any message (1 to 1024 bytes) under any device
// password to the rule: the keyword alone for "REGISTER:" and "PASSWORD:";
// otherwise the text up to the first NUL, with each copy of the password,
// found from the left and not overlapping, replaced by the mask. The first
// input byte gives the password's length, the next bytes its characters
// (folded into printable ASCII, as the setting requires); the rest is the
// message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "server/trace.h"

namespace {

// A plain model of the masking: one position at a time.
std::string masked(const std::string& text, const std::string& password) {
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    if (text.compare(at, password.size(), password) == 0) {
      out += "********";
      at += password.size();
    } else {
      out += text[at++];
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  if (size < 2) return 0;
  const std::size_t password_length = 1 + data[0] % 24;
  if (size < 1 + password_length + 1) return 0;
  std::string password;
  for (std::size_t i = 1; i <= password_length; ++i) {
    password += static_cast<char>(0x20 + data[i] % 95);
  }
  const std::string message(
      reinterpret_cast<const char*>(data + 1 + password_length),
      size - 1 - password_length);
  if (message.size() > 1024) return 0;

  std::string shown;
  if (message.compare(0, 9, "REGISTER:") == 0) {
    shown = "REGISTER:";
  } else if (message.compare(0, 9, "PASSWORD:") == 0) {
    shown = "PASSWORD:";
  } else {
    shown = masked(message.substr(0, message.find('\0')), password);
  }

  std::string line = device::trace_message_opening;
  const device::message_bytes bytes{message.data(), message.size()};
  device::for_each_traced_piece(bytes, device::classify(bytes, password),
                                password, [&line](std::string_view piece) {
                                  line.append(piece.data(), piece.size());
                                });
  line += device::trace_message_closing;
  if (line != "---> '" + shown + "'\n") std::abort();
  // The mask itself holds asterisks; any other password can no longer be
  // read between the quotes.
  const bool keyword_alone = shown == "REGISTER:" || shown == "PASSWORD:";
  const std::string between_quotes = line.substr(6, line.size() - 8);
  if (!keyword_alone && password.find('*') == std::string::npos &&
      between_quotes.find(password) != std::string::npos) {
    std::abort();
  }
  return 0;
}
