// The words the tests and the benchmarks share: the password they start the
// server with, the messages of a full login, what the trace of a link looks
// like, the socket's address, how a process ended, what /proc says of a
// process. They are written out here again rather than taken from common/
// or server/: the tests must stay independent of the code they test.
#pragma once

#include <sys/types.h>
#include <sys/un.h>

#include <string>
#include <string_view>
#include <vector>

namespace device_test {

inline constexpr char test_password[] = "s3cret pass";
inline constexpr char socket_path[] = "/tmp/stonith.socket";

// The messages of a full login with test_password.
inline const std::string registration =
    std::string("REGISTER:") + test_password + "\n";
inline const std::string password_message =
    std::string("PASSWORD:") + test_password + "\n";

// One trace line of a message, and the whole trace of one link whose
// messages show as `shown`.
std::string traced(std::string_view text);
std::string link_trace(const std::vector<std::string>& shown);

// The address of socket_path, for bind and connect.
sockaddr_un socket_address();

// How a process ended, from its wait status: "exit 0", "signal 13".
std::string exit_description(int status);

// A field of /proc/PID/status in KiB ("VmRSS", "VmHWM"), or -1.
long proc_status_kib(pid_t pid, const char* field);

}  // namespace device_test
