/*
 * Relies on errno, which perror reads, still describing the failure.
 */
#include "common/fatal.h"

#include <cstdio>
#include <cstdlib>

namespace device {

void fatal(const char* label) {
  std::perror(label);
  std::exit(1);
}

}  // namespace device
