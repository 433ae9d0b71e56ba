// The rules of one link, written out plainly, step by step, without the
// protocol's own tables: the one oracle that the unit tests, the end-to-end
// tests and the fuzzer hold the server to.
#pragma once

#include <cstddef>
#include <string_view>

#include "server/protocol.h"

namespace device_test {

struct modelled {
  bool ok;
  device::link_state next;
};

// The reply ("OK\n" when ok, else "INVALID\n") and the next state of a link
// in `state` that gets `message`, for the device password `password`.
inline modelled model(device::link_state state, std::string_view message,
                      std::string_view password) {
  using device::link_state;
  const auto starts_with = [message](std::string_view keyword) {
    return message.substr(0, keyword.size()) == keyword;
  };
  // The password right after the 9 bytes of the keyword, then a newline.
  const bool password_follows =
      message.size() > 9 + password.size() &&
      message.substr(9, password.size()) == password &&
      message[9 + password.size()] == '\n';
  if (starts_with("REGISTER:")) {
    if (password_follows) return {true, link_state::registered};
    return {false, state};
  }
  if (starts_with("PASSWORD:")) {
    if (password_follows && state == link_state::registered) {
      return {true, link_state::authenticated};
    }
    return {false, state};
  }
  if (starts_with("STATUS:") || starts_with("ON:") || starts_with("OFF:")) {
    return {state == link_state::authenticated, state};
  }
  return {false, state};
}

inline std::string_view modelled_reply(const modelled& m) {
  return m.ok ? "OK\n" : "INVALID\n";
}

}  // namespace device_test
