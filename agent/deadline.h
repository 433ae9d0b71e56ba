// The one deadline of the whole action: the password script, the connection
// and every reply must come before login_timeout has passed since the
// options were read. The device serves one link at a time, so a link held
// by another peer would otherwise make a plain connect or read wait for ever.
#pragma once

namespace device::agent {

void start_deadline(unsigned milliseconds);

// What is left of it, at most a poll's reach; 0 once it is over.
int milliseconds_left();

}  // namespace device::agent
