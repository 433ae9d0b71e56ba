// password_script: the command whose first line of output is the device
// password, so that the password need not stand in the cluster's
// configuration.
#pragma once

#include <string_view>

#include "agent/options.h"

namespace device::agent {

// Runs `script` with /bin/sh -c, in a process group of its own, and puts the
// first line it prints into `password`. The password travels through a
// pipe, never through an argument. All the script prints is read, so that
// it is never ended by a broken pipe; once it has exited, whatever it
// started is killed, and so is all of it when the deadline passes first.
// Ends the agent, reported, when the script does not give a password.
void run_password_script(std::string_view script,
                         bounded_text<max_password_length>& password);

}  // namespace device::agent
