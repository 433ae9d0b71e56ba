// A private /tmp for the processes under test, so that they can own the
// rendezvous path without disturbing a device server that really runs on the
// machine, and so that tests can run side by side.
#pragma once

#include <string>

namespace device_test {

// Moves this process into a mount namespace of its own (with a user
// namespace of its own too when it is not root) on its first call, and mounts
// a fresh, empty tmpfs on /tmp on every call. Children started afterwards
// share it. Returns "" on success, or why the platform refused.
std::string enter_private_tmp();

// Unmounts the tmpfs of the latest enter_private_tmp().
void leave_private_tmp();

}  // namespace device_test
