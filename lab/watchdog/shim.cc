// A node's watchdog, for programs that drive a watchdog by ioctl(2): loaded
// into such a program (LD_PRELOAD), it turns each watchdog ioctl on a FIFO
// into a line on that FIFO, so that whoever reads the FIFO at the node's
// /dev/watchdog plays the watchdog's hardware. Every other call, and every
// ioctl on anything but a FIFO, goes through unchanged.
//
// What the reader gets, one line each:
//   "keepalive"      the watchdog was fed
//   "timeout N"      the timeout set to N seconds
//   "disable" or "enable"  WDIOS_DISABLECARD or WDIOS_ENABLECARD
// and whatever the program writes itself ("V" before a close that disarms).

#include <dlfcn.h>
#include <linux/watchdog.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

using Ioctl = int (*)(int, unsigned long, ...);

// What the program last set; what a driver that cannot change its
// timeout reports.
int timeout_s = 0;
Ioctl next_ioctl = nullptr;  // the C library's, found on first use

bool is_fifo(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
}

int say(int fd, const char* text, size_t size) {
  // A line at most PIPE_BUF long reaches the reader whole.
  return write(fd, text, size) == static_cast<ssize_t>(size) ? 0 : -1;
}

int watchdog(int fd, unsigned long request, void* arg) {
  char line[64];
  switch (request) {
    case WDIOC_KEEPALIVE:
      return say(fd, "keepalive\n", 10);
    case WDIOC_SETTIMEOUT: {
      int wanted = *static_cast<int*>(arg);
      if (wanted <= 0) {
        errno = EINVAL;
        return -1;
      }
      timeout_s = wanted;
      int size = snprintf(line, sizeof line, "timeout %d\n", wanted);
      return say(fd, line, static_cast<size_t>(size));
    }
    case WDIOC_GETTIMEOUT:
      *static_cast<int*>(arg) = timeout_s;
      return 0;
    case WDIOC_SETOPTIONS: {
      int options = *static_cast<int*>(arg);
      if (options & WDIOS_DISABLECARD) return say(fd, "disable\n", 8);
      if (options & WDIOS_ENABLECARD) return say(fd, "enable\n", 7);
      return 0;
    }
    case WDIOC_GETSUPPORT: {
      auto* info = static_cast<watchdog_info*>(arg);
      memset(info, 0, sizeof *info);
      info->options = WDIOF_SETTIMEOUT | WDIOF_KEEPALIVEPING | WDIOF_MAGICCLOSE;
      snprintf(reinterpret_cast<char*>(info->identity), sizeof info->identity,
               "lab node watchdog");
      return 0;
    }
    case WDIOC_GETSTATUS:
    case WDIOC_GETBOOTSTATUS:
      *static_cast<int*>(arg) = 0;
      return 0;
    default:
      errno = ENOTTY;
      return -1;
  }
}

}  // namespace

extern "C" int ioctl(int fd, unsigned long request, ...) {
  va_list args;
  va_start(args, request);
  void* arg = va_arg(args, void*);
  va_end(args);
  if (_IOC_TYPE(request) == 'W' && is_fifo(fd))
    return watchdog(fd, request, arg);
  if (next_ioctl == nullptr)
    next_ioctl = reinterpret_cast<Ioctl>(dlsym(RTLD_NEXT, "ioctl"));
  if (next_ioctl == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  return next_ioctl(fd, request, arg);
}
