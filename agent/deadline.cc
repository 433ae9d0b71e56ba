/*
 * Stores one absolute end time on the monotonic clock, so setting the wall clock cannot stretch or
 * shorten the wait.
 */
#include "agent/deadline.h"

#include <time.h>

namespace device::agent {
namespace {

long long deadline_ms = 0;

long long now_ms() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

}  // namespace

void start_deadline(unsigned milliseconds) {
  deadline_ms = now_ms() + milliseconds;
}

int milliseconds_left() {
  const long long left = deadline_ms - now_ms();
  // The shift binds before the comparison: the cap is 2^30 ms, about 12 days, which fits an int.
  return left <= 0 ? 0 : static_cast<int>(left < 1 << 30 ? left : 1 << 30);
}

}  // namespace device::agent
