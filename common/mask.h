// How the password is kept out of what the programs show: each copy of it
// in a text stands as one mask, whatever its length. The server's trace and
// the agent's verbose output both show text this way.
#pragma once

#include <string.h>

#include <cstddef>
#include <string_view>

namespace device {

// Stands for each copy of the device password in a shown text, whatever the
// password's length, so that the length is not told either.
inline constexpr std::string_view password_mask = "********";

// Calls emit(piece) for each piece of `text` in order, with each copy of
// `password` replaced by password_mask. The search goes on after each copy
// it replaces; memmem keeps it linear in the text. `password` is never
// empty.
template <typename Emit>
void for_each_masked_piece(std::string_view text, std::string_view password,
                           Emit&& emit) {
  for (;;) {
    const void* found =
        memmem(text.data(), text.size(), password.data(), password.size());
    if (found == nullptr) break;
    const auto at =
        static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
    emit(text.substr(0, at));
    emit(password_mask);
    text.remove_prefix(at + password.size());
  }
  emit(text);
}

}  // namespace device
