// Who may answer at the rendezvous path. The path lies in world-writable
// /tmp, so while no device server runs any local user can bind it; a program
// that sent such a listener the device password, or believed its "OK\n",
// would hand that user the device and report switches that never happened.
#pragma once

namespace device {

// The label of the report when the listener is someone else.
inline constexpr char untrusted_server_label[] = "untrusted server";

// Asks the kernel who listens at the other end of a freshly connected
// `connection` (SO_PEERCRED, recorded when the listener called listen). Only
// root and this process's own effective user are trusted. Returns 0 for
// them, EPERM for anyone else, or the reason the question failed. Ask before
// anything is sent or read.
int untrusted_server_reason(int connection);

// The same, ending the program through fatal() with untrusted_server_label
// unless the listener is trusted.
void require_trusted_server(int connection);

}  // namespace device
