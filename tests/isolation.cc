/*
 * Moves the test process into its own mount namespace and covers /tmp with an empty tmpfs, so the
 * fixed socket path never touches the machine's. The namespace is entered once per process, while
 * each enter_private_tmp mounts a fresh tmpfs that one leave_private_tmp removes. An empty string
 * means success; other text is the reason to skip.
 */
#include "tests/isolation.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace device_test {

namespace {

std::string failure(const std::string& step) {
  return step + ": " + std::strerror(errno) +
         " (the platform does not allow a private mount namespace with its "
         "own /tmp here, so these tests cannot run without touching the "
         "machine's real socket path)";
}

bool write_file(const char* path, const std::string& text) {
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok =
      write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

std::string unshare_mounts() {
  if (geteuid() == 0) {
    // Root needs no user namespace, and so keeps the other user ids that start_impostor depends
    // on.
    if (unshare(CLONE_NEWNS) != 0) return failure("unshare(CLONE_NEWNS)");
  } else {
    // Read the ids before unshare: inside a new user namespace they show as the overflow id until
    // the maps are written. Uid 1000 gives the map "1000 1000 1", one id mapped to itself.
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
      return failure("unshare(CLONE_NEWUSER | CLONE_NEWNS)");
    }
    // Keep our own ids inside, so files and processes look as they would.
    if (!write_file("/proc/self/setgroups", "deny") ||
        !write_file("/proc/self/uid_map",
                    std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
        !write_file("/proc/self/gid_map",
                    std::to_string(gid) + " " + std::to_string(gid) + " 1")) {
      return failure("writing the user namespace's id maps");
    }
  }
  // Nothing mounted here may reach the machine's own mount table.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return failure("making / private");
  }
  return "";
}

}  // namespace

std::string enter_private_tmp() {
  static bool unshared = false;
  if (!unshared) {
    std::string why = unshare_mounts();
    if (!why.empty()) return why;
    unshared = true;
  }
  // Mode 1777 lets a child running as another user create its socket here.
  if (mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) {
    return failure("mounting a tmpfs on /tmp");
  }
  return "";
}

// MNT_DETACH takes the mount away even while a process still holds files open in it.
void leave_private_tmp() { umount2("/tmp", MNT_DETACH); }

}  // namespace device_test
