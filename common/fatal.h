// How the server and the client end with status 1 when a call fails (the
// agent reports in its own words, as fence agents do).
#pragma once

namespace device {

// Reports the failed call as "label: system text" on standard error, then
// exits with status 1. exit() writes out whatever standard output still holds.
[[noreturn]] void fatal(const char* label);

// The same with words of the program's own: "label: why".
[[noreturn]] void fatal_because(const char* label, const char* why);

}  // namespace device
