// The one way either program ends with status 1.
#pragma once

namespace device {

// Reports the failed call as "label: system text" on standard error, then
// exits with status 1. exit() writes out whatever standard output still holds.
[[noreturn]] void fatal(const char* label);

}  // namespace device
