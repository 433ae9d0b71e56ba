#include "common/rendezvous.h"

#include <cstring>

namespace device {

socklen_t fill_socket_address(sockaddr_un* address, const char* path) {
  address->sun_family = AF_UNIX;
  std::strcpy(address->sun_path, path);
  return static_cast<socklen_t>(std::strlen(address->sun_path) +
                                sizeof(address->sun_family));
}

socklen_t fill_rendezvous_address(sockaddr_un* address) {
  return fill_socket_address(address, rendezvous_path);
}

}  // namespace device
