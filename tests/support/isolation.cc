#include "tests/support/isolation.h"

#if !defined(DEVICE_SOURCE_DIR) || !defined(DEVICE_BINARY_DIR)
#error "DEVICE_SOURCE_DIR and DEVICE_BINARY_DIR must name the project"
#endif

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <set>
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
    if (unshare(CLONE_NEWNS) != 0) return failure("unshare(CLONE_NEWNS)");
  } else {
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

// The first component below /tmp of a path that lies there, or "".
std::string entry_below_tmp(const std::string& path) {
  const std::string prefix = "/tmp/";
  if (path.compare(0, prefix.size(), prefix) != 0) return "";
  const std::string rest = path.substr(prefix.size());
  return rest.substr(0, rest.find('/'));
}

// The project itself may live below /tmp (a checkout there, or its build):
// each such entry of the machine's /tmp is bound into the private one, so the
// programs under test stay reachable. Nothing else of it is.
std::string keep_project_visible(int original_tmp) {
  std::set<std::string> entries;
  for (const char* path : {DEVICE_SOURCE_DIR, DEVICE_BINARY_DIR}) {
    const std::string entry = entry_below_tmp(path);
    if (!entry.empty()) entries.insert(entry);
  }
  for (const std::string& entry : entries) {
    const std::string from =
        "/proc/self/fd/" + std::to_string(original_tmp) + "/" + entry;
    const std::string to = "/tmp/" + entry;
    if (mkdir(to.c_str(), 0700) != 0 || mount(from.c_str(), to.c_str(), nullptr,
                                              MS_BIND | MS_REC, nullptr) != 0) {
      return failure("binding " + to + " into the private /tmp");
    }
  }
  return "";
}

}  // namespace

std::string enter_private_tmp() {
  // The machine's /tmp, held open before anything is mounted over it.
  static int original_tmp = -1;
  if (original_tmp < 0) {
    std::string why = unshare_mounts();
    if (!why.empty()) return why;
    original_tmp = open("/tmp", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (original_tmp < 0) return failure("opening /tmp");
  }
  if (mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) {
    return failure("mounting a tmpfs on /tmp");
  }
  return keep_project_visible(original_tmp);
}

void leave_private_tmp() { umount2("/tmp", MNT_DETACH); }

}  // namespace device_test
