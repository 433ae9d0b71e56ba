#include "common/trusted_server.h"

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/fatal.h"

namespace device {

void require_trusted_server(int connection) {
  ucred listener{};
  socklen_t size = sizeof listener;
  if (getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &listener, &size) != 0) {
    fatal(untrusted_server_label);
  }
  if (listener.uid != 0 && listener.uid != geteuid()) {
    errno = EPERM;
    fatal(untrusted_server_label);
  }
}

}  // namespace device
