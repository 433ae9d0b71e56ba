#include "common/standard_descriptors.h"

#include <errno.h>
#include <fcntl.h>

#include "common/fatal.h"

namespace device {

namespace {

bool is_closed(int descriptor) {
  return fcntl(descriptor, F_GETFD) == -1 && errno == EBADF;
}

}  // namespace

void reserve_standard_descriptors() {
  for (int descriptor = 0; descriptor <= 2; ++descriptor) {
    if (!is_closed(descriptor)) continue;
    // open() returns the lowest free descriptor, which is this one: every
    // lower one is open by now.
    int placeholder = open("/dev/null", descriptor == 0 ? O_WRONLY : O_RDONLY);
    if (placeholder != descriptor) fatal("open");
  }
}

}  // namespace device
