#include "tests/support/harness.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tests/support/isolation.h"

namespace device_test {

// Closing a bound Unix socket does not unlink its name, so the path stays with nobody behind it.
bool leave_stale_socket() {
  const int fd = bind_at_path();
  if (fd < 0) return false;
  close(fd);  // bound, never listened on: left behind
  return true;
}

// Reaps the child as well, so the process is gone when this returns.
void server_run::stop() const {
  kill(pid, SIGKILL);
  wait_exit(pid);
}

// The caller owns the returned descriptor, which is bound but not yet listening; -1 means the bind
// failed, for example because the path exists.
int bind_at_path() {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un address = socket_address();
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) !=
      0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

peer::peer() {
  fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un address = socket_address();
  if (connect(fd_, reinterpret_cast<const sockaddr*>(&address),
              sizeof address) != 0) {
    // A constructor returns no result, so a failed connect is recorded as a test failure and the
    // test runs on.
    ADD_FAILURE() << "connect: " << std::strerror(errno);
  }
}

peer::~peer() { close(); }

void peer::send(std::string_view bytes) {
  // With MSG_NOSIGNAL a server that has gone shows up as a failed expectation instead of a SIGPIPE
  // that ends the test program.
  const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  EXPECT_EQ(sent, static_cast<ssize_t>(bytes.size()));
}

// Does one blocking read of at most 1024 bytes. An empty result means end of stream, or an error
// that has been recorded as a failure.
std::string peer::receive() {
  char buffer[1024];
  const ssize_t count = ::read(fd_, buffer, sizeof buffer);
  if (count < 0) {
    ADD_FAILURE() << "read: " << std::strerror(errno);
    return "";
  }
  return std::string(buffer, static_cast<std::size_t>(count));
}

// Gathers replies that may arrive in one read or several. The result is shorter than count if the
// stream ends first, and can be longer if the last read brings more.
std::string peer::receive_exactly(std::size_t count) {
  std::string all;
  while (all.size() < count) {
    std::string more = receive();
    if (more.empty()) break;
    all += more;
  }
  return all;
}

std::string peer::exchange(std::string_view message) {
  send(message);
  return receive();
}

bool peer::readable() {
  pollfd p{fd_, POLLIN, 0};
  // A timeout of 0 only looks and never waits; end of stream counts as readable too.
  return poll(&p, 1, 0) == 1;
}

bool peer::wait_readable() {
  pollfd p{fd_, POLLIN, 0};
  return poll(&p, 1, patience_ms) == 1;
}

void peer::close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second close harmless, as when the destructor follows an explicit one.
  fd_ = -1;
}

void end_to_end_test::SetUp() {
  const std::string why = enter_private_tmp();
  // The skip returns from here, so isolated_ is not set and TearDown does not leave a directory
  // that was never entered.
  if (!why.empty()) GTEST_SKIP() << why;
  isolated_ = true;
}

void end_to_end_test::TearDown() {
  for (pid_t pid : children_) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  children_.clear();
  if (isolated_) leave_private_tmp();
}

pid_t end_to_end_test::track(pid_t pid) {
  children_.push_back(pid);
  return pid;
}

namespace {

// The program as another user can run it: the build may lie where only we
// may enter (a clone in /root or in a home of mode 0700), so that user gets
// a copy in the private /tmp.
std::string runnable_by(int uid, const std::string& program) {
  // A negative uid means no change of user, so the program runs from where it was built.
  if (uid < 0) return program;
  const std::string dir = "/tmp/programs";
  // Keeps the slash and the last part: "/x/build/server" becomes "/tmp/programs/server". The
  // program's path must contain a slash.
  const std::string copy = dir + program.substr(program.rfind('/'));
  if (access(copy.c_str(), F_OK) == 0) return copy;
  mkdir(dir.c_str(), 0755);
  write_file(copy, read_file(program));
  // Sets the mode outright, since the umask may have narrowed it at creation.
  chmod(copy.c_str(), 0755);
  return copy;
}

}  // namespace

server_run end_to_end_test::spawn_server(spawn_spec launch,
                                         const std::string& name,
                                         bool own_streams) {
  server_run run;
  run.trace_path =
      launch.out_path.empty() ? scratch(name + ".trace") : launch.out_path;
  run.error_path =
      launch.err_path.empty() ? scratch(name + ".errors") : launch.err_path;
  if (launch.argv.empty()) {
    launch.argv = {runnable_by(launch.uid, server_binary)};
  }
  const int in = open_null();
  const int out = open_output(run.trace_path);
  const int err = open_output(run.error_path);
  // Without own_streams the launch keeps the descriptors it came with, and the files opened here
  // are only created and closed.
  if (own_streams) launch.fds = {in, out, err};
  run.pid = track(spawn(launch));
  ::close(in);
  ::close(out);
  ::close(err);
  return run;
}

pid_t end_to_end_test::spawn_client(spawn_spec launch) {
  if (launch.argv.empty()) {
    launch.argv = {runnable_by(launch.uid, client_binary)};
  }
  return track(spawn(launch));
}

end_to_end_test::piped_client end_to_end_test::spawn_piped_client(
    spawn_spec launch) {
  const pipe_ends in = make_pipe(), out = make_pipe();
  // Standard error goes to the test's own unless the launch names another.
  launch.fds = {in.read, out.write, launch.fds[2] < 0 ? 2 : launch.fds[2]};
  piped_client client;
  client.pid = spawn_client(launch);
  ::close(in.read);
  ::close(out.write);
  // The caller owns these two ends; drive_to_end closes both. The child's ends are closed above,
  // or reading its output would never reach an end.
  client.in = in.write;
  client.out = out.read;
  return client;
}

server_run end_to_end_test::start_server(const std::string& password,
                                         const std::string& name) {
  spawn_spec launch;
  launch.set_env = {"DEVICE_PASSWORD=" + password};
  server_run run = spawn_server(launch, name);
  // Waiting for accept means a test can connect as soon as this returns.
  EXPECT_TRUE(wait_in_accept(run.pid))
      << "the server never came to listen; it said: " << run.errors();
  return run;
}

std::string end_to_end_test::drive_to_end(const piped_client& client,
                                          const exchanges& lines) {
  for (const auto& [line, reply] : lines) {
    EXPECT_EQ(write(client.in, line.data(), line.size()),
              static_cast<ssize_t>(line.size()));
    // Each reply is awaited before the next line is written, so client and test move in step.
    EXPECT_EQ(read_until(client.out, reply), reply) << "after " << line;
  }
  ::close(client.in);
  EXPECT_EQ(read_to_end(client.out), "");  // nothing more comes out
  const std::string how = exit_description(wait_exit(client.pid));
  ::close(client.out);
  return how;
}

finished end_to_end_test::run_to_end(spawn_spec launch,
                                     const std::string& input) {
  write_file(scratch("run.in"), input);
  const int in = open_input(scratch("run.in"));
  const int out = open_output(scratch("run.out"));
  const int err = open_output(scratch("run.err"));
  // Plain files, unlike pipes, cannot fill up and stall the child while the test waits for its
  // exit.
  launch.fds = {in, out, err};
  const pid_t pid = track(spawn(launch));
  ::close(in);
  ::close(out);
  ::close(err);
  finished f;
  f.status = wait_exit(pid);
  f.out = read_file(scratch("run.out"));
  f.err = read_file(scratch("run.err"));
  return f;
}

finished end_to_end_test::run_to_end(const std::string& program,
                                     const std::vector<std::string>& args,
                                     const std::string& input) {
  spawn_spec launch;
  launch.argv = {program};
  launch.argv.insert(launch.argv.end(), args.begin(), args.end());
  return run_to_end(launch, input);
}

finished end_to_end_test::run_client_on_pipe(const std::string& input,
                                             std::string* unread) {
  const pipe_ends in = make_pipe();
  // Written before the client exists, so the input must fit in the pipe's buffer or this write
  // blocks for good.
  EXPECT_EQ(write(in.write, input.data(), input.size()),
            static_cast<ssize_t>(input.size()));
  const int out = open_output(scratch("run.out"));
  const int err = open_output(scratch("run.err"));
  spawn_spec launch;
  launch.fds = {in.read, out, err};
  finished f;
  // The write end is still open here, so the client sees no end of input and must exit for another
  // reason. The read end kept here preserves what it left, which is collected in unread.
  f.status = wait_exit(spawn_client(launch));
  ::close(out);
  ::close(err);
  ::close(in.write);
  *unread = read_to_end(in.read);
  ::close(in.read);
  f.out = read_file(scratch("run.out"));
  f.err = read_file(scratch("run.err"));
  return f;
}

void end_to_end_test::start_echo_responder(bool close_at_once) {
  const int listener = bind_at_path();
  ASSERT_GE(listener, 0);
  // Listening starts before the fork, so a client can connect at once and wait in the queue.
  ASSERT_EQ(listen(listener, 5), 0);
  track(fork_as(-1, [listener, close_at_once] {
    const int link = accept(listener, nullptr, nullptr);
    char buffer[1024];
    ssize_t count;
    while ((count = read(link, buffer, sizeof buffer)) > 0) {
      // Leaves after the first message has been read, without a reply.
      if (close_at_once) break;
      if (write(link, buffer, static_cast<size_t>(count)) != count) break;
    }
  }));
  ::close(listener);
}

int end_to_end_test::start_impostor() {
  const pipe_ends heard = make_pipe();
  track(fork_as(nobody_uid, [&heard] {
    // Bound inside the child so that the socket file belongs to the other user; the parent
    // therefore has to wait for the path to appear.
    const int listener = bind_at_path();
    listen(listener, 5);
    const int link = accept(listener, nullptr, nullptr);
    (void)::send(link, "OK\n", 3, MSG_NOSIGNAL);  // the reply it would fake
    std::size_t total = 0;
    char buffer[1024];
    for (ssize_t n; (n = read(link, buffer, sizeof buffer)) > 0;) {
      total += static_cast<std::size_t>(n);
    }
    // Reports how many bytes the peer sent before it closed, as a decimal line: "0" if it sent
    // nothing.
    const std::string count = std::to_string(total) + "\n";
    if (write(heard.write, count.data(), count.size()) < 0) _exit(1);
  }));
  ::close(heard.write);
  EXPECT_TRUE(wait_until([] { return access(socket_path, F_OK) == 0; }));
  // The caller owns this end and reads the count from it once the link has ended.
  return heard.read;
}

void authenticate(peer& link, const std::string& password) {
  // The password is only accepted on a registered link, so the order matters. A failed assertion
  // returns from this function only, and the calling test goes on.
  ASSERT_EQ(link.exchange("REGISTER:" + password + "\n"), "OK\n");
  ASSERT_EQ(link.exchange("PASSWORD:" + password + "\n"), "OK\n");
}

}  // namespace device_test
