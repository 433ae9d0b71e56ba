/*
 * Starts servers, clients and an impostor as child processes in a private /tmp and gives tests a
 * socket peer to talk to them. SetUp enters the private /tmp before anything is started; the start
 * functions pass each child through track, and TearDown kills and reaps those children before
 * leaving /tmp. Server output goes to scratch files that server_run reads back, while a piped
 * client is driven through descriptors handed to the caller. All sides meet at the one
 * socket_path.
 */
#include "tests/harness.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tests/isolation.h"

#if !defined(SERVER_BINARY) || !defined(CLIENT_BINARY)
#error "SERVER_BINARY and CLIENT_BINARY must name the programs under test"
#endif

namespace device_test {

// The message keeps its own newline inside the quotes, so "ON:\n" puts the closing quote on a line
// of its own.
std::string traced(std::string_view text) {
  return "---> '" + std::string(text) + "'\n";
}

namespace {

sockaddr_un rendezvous_address() {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, socket_path);
  return address;
}

}  // namespace

// Binding creates the socket file, so this returns -1 when the path already exists, even if nobody
// listens there. The caller owns the descriptor and must still call listen.
int bind_at_path() {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un address = rendezvous_address();
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) !=
      0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

peer::peer() {
  fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un address = rendezvous_address();
  if (connect(fd_, reinterpret_cast<const sockaddr*>(&address),
              sizeof address) != 0) {
    ADD_FAILURE() << "connect: " << std::strerror(errno);
  }
}

peer::~peer() { close(); }

void peer::send(std::string_view bytes) {
  // Without MSG_NOSIGNAL, writing to a peer that has gone would raise SIGPIPE and end the whole
  // test program instead of failing this check.
  const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  EXPECT_EQ(sent, static_cast<ssize_t>(bytes.size()));
}

std::string peer::receive() {
  char buffer[1024];
  const ssize_t count = ::read(fd_, buffer, sizeof buffer);
  if (count < 0) {
    ADD_FAILURE() << "read: " << std::strerror(errno);
    return "";
  }
  return std::string(buffer, static_cast<std::size_t>(count));
}

// May return more than count, as each read takes whatever is waiting: with count 3 and "OK\nOK\n"
// queued, all 6 bytes come back. A result shorter than count means the stream ended or a read
// failed.
std::string peer::receive_exactly(std::size_t count) {
  std::string all;
  while (all.size() < count) {
    std::string more = receive();
    if (more.empty()) break;
    all += more;
  }
  return all;
}

// Takes a single read as the reply, so a reply arriving in pieces would come back cut short.
std::string peer::exchange(std::string_view message) {
  send(message);
  return receive();
}

bool peer::readable() {
  pollfd p{fd_, POLLIN, 0};
  return poll(&p, 1, 0) == 1;
}

bool peer::wait_readable() {
  pollfd p{fd_, POLLIN, 0};
  return poll(&p, 1, patience_ms) == 1;
}

void peer::close() {
  if (fd_ >= 0) ::close(fd_);
  // Lets the destructor run after an explicit close without closing a descriptor number that has
  // since been reused.
  fd_ = -1;
}

void device_test::SetUp() {
  const std::string why = enter_private_tmp();
  if (!why.empty()) GTEST_SKIP() << why;
  isolated_ = true;
}

void device_test::TearDown() {
  for (pid_t pid : children_) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  children_.clear();
  // TearDown runs even when SetUp skipped the test; without this flag it would then try to unmount
  // the machine's own /tmp.
  if (isolated_) leave_private_tmp();
}

pid_t device_test::track(pid_t pid) {
  children_.push_back(pid);
  return pid;
}

server_run device_test::launch_server(spawn_spec launch,
                                      const std::string& name,
                                      bool own_streams) {
  server_run run;
  run.trace_path = scratch(name + ".trace");
  run.error_path = scratch(name + ".errors");
  if (launch.argv.empty()) launch.argv = {SERVER_BINARY};
  const int in = open_null();
  const int out = open_output(run.trace_path);
  const int err = open_output(run.error_path);
  if (own_streams) launch.fds = {in, out, err};
  run.pid = track(spawn(launch));
  ::close(in);
  ::close(out);
  ::close(err);
  return run;
}

pid_t device_test::start_client(spawn_spec launch) {
  if (launch.argv.empty()) launch.argv = {CLIENT_BINARY};
  return track(spawn(launch));
}

device_test::piped_client device_test::start_piped_client(spawn_spec launch) {
  const pipe_ends in = make_pipe(), out = make_pipe();
  // The client's ends are closed here after the spawn, so that reading client.out can reach end of
  // stream once the client exits. The caller owns the two ends returned.
  launch.fds = {in.read, out.write, launch.fds[2] < 0 ? 2 : launch.fds[2]};
  piped_client client;
  client.pid = start_client(launch);
  ::close(in.read);
  ::close(out.write);
  client.in = in.write;
  client.out = out.read;
  return client;
}

server_run device_test::start_server(const std::string& password,
                                     const std::string& name) {
  spawn_spec launch;
  launch.set_env = {"DEVICE_PASSWORD=" + password};
  server_run run = launch_server(launch, name);
  EXPECT_TRUE(wait_in_accept(run.pid))
      << "the server never came to listen; it said: " << run.errors();
  return run;
}

int device_test::start_impostor() {
  const pipe_ends heard = make_pipe();
  track(fork_as(nobody_uid, [&heard] {
    const int listener = bind_at_path();
    listen(listener, 5);
    const int link = accept(listener, nullptr, nullptr);
    (void)::send(link, "OK\n", 3, MSG_NOSIGNAL);  // the reply it would fake
    // Counts bytes, not messages: "REGISTER:s3cret pass\n" alone is reported as "21\n".
    std::size_t total = 0;
    char buffer[1024];
    for (ssize_t n; (n = read(link, buffer, sizeof buffer)) > 0;) {
      total += static_cast<std::size_t>(n);
    }
    const std::string count = std::to_string(total) + "\n";
    if (write(heard.write, count.data(), count.size()) < 0) _exit(1);
  }));
  ::close(heard.write);
  EXPECT_TRUE(wait_until([] { return access(socket_path, F_OK) == 0; }));
  return heard.read;
}

void authenticate(peer& link, const std::string& password) {
  // A failed ASSERT returns from this function only; the calling test carries on. Registration
  // comes first because the password is checked against it.
  ASSERT_EQ(link.exchange("REGISTER:" + password + "\n"), "OK\n");
  ASSERT_EQ(link.exchange("PASSWORD:" + password + "\n"), "OK\n");
}

}  // namespace device_test
