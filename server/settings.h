// The server's one setting, the device password, taken from the environment
// variable DEVICE_PASSWORD: an argument would be readable by every user.
#pragma once

#include <cstddef>
#include <string_view>

#include "common/rendezvous.h"
#include "server/protocol.h"

namespace device {

inline constexpr char password_variable[] = "DEVICE_PASSWORD";

// The longest password that one message can carry after its keyword and
// before its newline.
inline constexpr std::size_t max_password_length =
    chunk_size - password_offset - 1;
static_assert(max_password_length == 1014);

// Printed, with nothing of the value, when the setting is missing or
// malformed; the server then exits with this status before it touches the
// socket path.
inline constexpr char password_rule[] =
    "server: DEVICE_PASSWORD must hold the device password: 1 to 1014 "
    "printable ASCII characters (0x20 to 0x7E)\n";
inline constexpr int bad_setting_status = 2;

constexpr bool valid_device_password(std::string_view candidate) {
  if (candidate.empty() || candidate.size() > max_password_length) {
    return false;
  }
  for (char c : candidate) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

}  // namespace device
