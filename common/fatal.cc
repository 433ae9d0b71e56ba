#include "common/fatal.h"

#include <cstdio>
#include <cstdlib>

namespace device {

void fatal(const char* label) {
  std::perror(label);
  std::exit(1);
}

void fatal_because(const char* label, const char* why) {
  std::fprintf(stderr, "%s: %s\n", label, why);
  std::exit(1);
}

}  // namespace device
