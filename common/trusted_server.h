// Who may answer at the rendezvous path. The path lies in world-writable
// /tmp, so while no device server runs any local user can bind it, or put a
// link there to a socket that someone else's process accepts on; a program
// that sent such a listener the device password, or believed its "OK\n",
// would hand that user the device and report switches that never happened.
#pragma once

namespace device {

// The label of the report when the listener is someone else.
inline constexpr char untrusted_server_label[] = "untrusted server";

// Why the socket file at a path is not one to connect to.
enum class socket_file_fault {
  none,
  cannot_open,    // errno says why
  symbolic_link,  // a link is never followed
  not_a_socket,
  foreign_owner,  // neither root's nor this process's effective user's
};

// The words for `fault`, for programs to report (empty for none and for
// cannot_open, which errno describes).
const char* socket_file_fault_text(socket_file_fault fault);

// The socket file at `path` itself, never what a link there points to:
// opened O_PATH|O_NOFOLLOW and checked (a socket, owned by root or this
// process's effective user). Returns its descriptor, through which
// connect_through connects, so that nothing can be swapped in between; or
// -1 with *fault set (and errno, for cannot_open).
int open_socket_file(const char* path, socket_file_fault* fault);

// Connects `connection` to the socket file open on `socket_file` (from
// open_socket_file), whatever is at its path by now. 0, or -1 with errno.
int connect_through(int connection, int socket_file);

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
