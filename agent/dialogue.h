// The agent's side of the device's dialogue: the connection, one exchange
// (a message and its reply) at a time, the login and the logout. Every wait
// is bounded by the deadline (agent/deadline.h).
#pragma once

#include <string_view>

namespace device::agent {

// Connected to the device's socket at `path` (a NUL-terminated absolute
// path) before the deadline, and only to a device that runs as root or as
// our own user; ends the agent, reported, otherwise.
int connect_to_device(const char* path);

// Sends keyword + value + "\n" as one write and reads its one reply. True
// for "OK\n"; otherwise reports why, named by the keyword alone.
bool exchange(int connection, std::string_view keyword, std::string_view value);

// Registers and gives the password; false, reported, when the device
// refuses. Later exchanges mask the password in what they note.
bool log_in(int connection, std::string_view password);

void log_out(int connection);

}  // namespace device::agent
