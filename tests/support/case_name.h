// Names for the cases of parameterised tests that stay the same from one
// build to the next, so that ctest -R can pick a case and a history can
// follow it: the case's place in its table, then a short tag of what it
// holds, with every byte that gtest does not take in a name made '_'.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace device_test {

inline std::string case_name(std::size_t index, std::string_view tag) {
  constexpr std::size_t most = 32;
  std::string name = std::to_string(index);
  name += '_';
  for (std::size_t i = 0; i < tag.size() && i < most; ++i) {
    const char c = tag[i];
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                       (c >= '0' && c <= '9');
    name += plain ? c : '_';
  }
  if (tag.size() > most) name += "_etc";
  return name;
}

}  // namespace device_test
