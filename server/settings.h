// The server's one setting, the device password, taken from the environment
// variable DEVICE_PASSWORD: an argument would be readable by every user.
#pragma once

#include <cstddef>
#include <string_view>

#include "common/wire.h"

namespace device {

inline constexpr char password_variable[] = "DEVICE_PASSWORD";

// Printed, with nothing of the value, when the setting is missing or
// malformed; the server then exits with this status before it touches the
// socket path.
inline constexpr char password_rule[] =
    "server: DEVICE_PASSWORD must hold the device password: 1 to 1014 "
    "printable ASCII characters (0x20 to 0x7E)\n";
inline constexpr int bad_setting_status = 2;
static_assert(states_range(password_rule, max_password_length));
static_assert(printable_low == 0x20 && printable_high == 0x7e);

constexpr bool valid_device_password(std::string_view candidate) {
  return !candidate.empty() && candidate.size() <= max_password_length &&
         printable(candidate);
}

}  // namespace device
