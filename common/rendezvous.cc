/*
 * Builds socket addresses for bind and connect; the two special forms only choose a path and leave
 * the copying and the length to fill_socket_address.
 */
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

socklen_t fill_descriptor_address(sockaddr_un* address, int fd) {
  // "/proc/self/fd/" and at most ten digits.
  char path[32] = "/proc/self/fd/";
  char digits[12];
  std::size_t count = 0;
  unsigned value = static_cast<unsigned>(fd);
  // Digits come out lowest first, so 12 is stored as 2, 1 and copied back reversed; testing last
  // gives descriptor 0 its digit.
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  std::size_t at = std::strlen(path);
  while (count > 0) path[at++] = digits[--count];
  path[at] = '\0';
  return fill_socket_address(address, path);
}

}  // namespace device
