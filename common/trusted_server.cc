/*
 * Checks the listener's user as the kernel recorded it; one function returns the verdict as an
 * errno value, the other ends the program on it.
 */
#include "common/trusted_server.h"

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/fatal.h"

namespace device {

int untrusted_server_reason(int connection) {
  ucred listener{};
  socklen_t size = sizeof listener;
  if (getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &listener, &size) != 0) {
    return errno;
  }
  if (listener.uid != 0 && listener.uid != geteuid()) return EPERM;
  return 0;
}

void require_trusted_server(int connection) {
  const int reason = untrusted_server_reason(connection);
  if (reason == 0) return;
  // fatal takes its system text from errno, so the reason must be there first.
  errno = reason;
  fatal(untrusted_server_label);
}

}  // namespace device
