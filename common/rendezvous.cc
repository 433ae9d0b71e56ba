#include "common/rendezvous.h"

#include <cstring>

namespace device {

socklen_t fill_rendezvous_address(sockaddr_un* address) {
  address->sun_family = AF_UNIX;
  std::strcpy(address->sun_path, rendezvous_path);
  return static_cast<socklen_t>(std::strlen(address->sun_path) +
                                sizeof(address->sun_family));
}

}  // namespace device
