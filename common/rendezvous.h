// The meeting point of the device server and its clients: one UNIX-domain
// stream socket at a fixed path. What goes over it is in common/wire.h.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <string_view>

namespace device {

inline constexpr char rendezvous_path[] = "/tmp/stonith.socket";

// The length that fill_rendezvous_address gives bind and connect: the
// family field (2 bytes) and the path without its terminating NUL.
static_assert(sizeof(sa_family_t) + std::string_view(rendezvous_path).size() ==
              21);
static_assert(sizeof(rendezvous_path) <= sizeof(sockaddr_un::sun_path));

// Fills the family and `path` (with its NUL) and nothing else of *address;
// returns the length to hand to bind or connect. `path` must fit sun_path.
socklen_t fill_socket_address(sockaddr_un* address, const char* path);

// The same for rendezvous_path.
socklen_t fill_rendezvous_address(sockaddr_un* address);

// The same for the file open on descriptor `fd` (O_PATH will do), through
// /proc/self/fd: a connection there reaches that very socket file, whatever
// has been put at its path since.
socklen_t fill_descriptor_address(sockaddr_un* address, int fd);

}  // namespace device
