// Attacks by other local users and misbehaving peers on the real programs
// over the real socket, each test in a private /tmp: none may wedge the
// server, take its path, pass for it, read the password in its trace, or
// lose the trace without a word.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/harness.h"

namespace device_test {
namespace {

using namespace std::string_literals;

constexpr char mask[] = "********";

class attack_test : public end_to_end_test {
 protected:
  void require_other_user() {
    const std::string why = why_no_other_user();
    if (!why.empty()) GTEST_SKIP() << why;
  }

  // The uid and pid of whoever answers a connection at the path.
  static ucred listener_of(const peer& link) {
    ucred who{};
    socklen_t size = sizeof who;
    getsockopt(link.fd(), SOL_SOCKET, SO_PEERCRED, &who, &size);
    return who;
  }
};

// How many of the server's private directories stand in /tmp.
int private_directories_left() {
  DIR* tmp = opendir("/tmp");
  int count = 0;
  while (dirent* entry = readdir(tmp)) {
    if (std::strncmp(entry->d_name, "stonith.socket.", 15) == 0) ++count;
  }
  closedir(tmp);
  return count;
}

// Sends one out-of-band byte that carries `carried` as a passed descriptor.
bool send_oob_with_descriptor(int fd, int carried) {
  char byte = 'x';
  iovec data{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &carried, sizeof carried);
  return sendmsg(fd, &message, MSG_OOB | MSG_NOSIGNAL) == 1;
}

// A peer sends an out-of-band byte carrying its own end of the link, then
// goes. Skipped by a plain read, that byte would keep the peer's end alive in
// the server's own queue: the link would never end and nobody else would be
// served again.
TEST_F(attack_test, out_of_band_byte_carrying_its_own_link) {
  server_run server = start_server();
  {
    peer before;
    ASSERT_EQ(before.exchange("STATUS:\n"), "INVALID\n");
  }
  ASSERT_TRUE(wait_in_accept(server.pid));
  const int descriptors = open_descriptors(server.pid);
  {
    peer attacker;
    ASSERT_TRUE(send_oob_with_descriptor(attacker.fd(), attacker.fd()));
  }
  peer next;
  next.send(registration);
  ASSERT_TRUE(next.wait_readable()) << "the server is wedged";
  EXPECT_EQ(next.receive(), "OK\n");
  EXPECT_EQ(next.exchange(password_message), "OK\n");
  EXPECT_EQ(next.exchange("OFF:\n"), "OK\n");
  next.close();
  ASSERT_TRUE(wait_in_accept(server.pid));
  EXPECT_EQ(open_descriptors(server.pid), descriptors);
  EXPECT_NE(server.trace().find(link_trace({"x"})), std::string::npos)
      << server.trace();
}

// Another user spins on bind at the path while the server is killed and
// started again: the path is never free on the way, so the new server holds
// it every time.
TEST_F(attack_test, another_user_racing_for_the_path_on_restarts) {
  require_other_user();
  server_run server = start_server(test_password, "start");
  track(fork_as(nobody_uid, [] {
    for (;;) {
      const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      const sockaddr_un address = socket_address();
      if (bind(fd, reinterpret_cast<const sockaddr*>(&address),
               sizeof address) == 0) {
        listen(fd, 5);  // won: keep the path, and keep trying
      } else {
        close(fd);
      }
    }
  }));
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("restart " + std::to_string(round));
    server.stop();
    server = start_server(test_password, "restart" + std::to_string(round));
    ASSERT_EQ(server.errors(), "");
    struct stat file {};
    ASSERT_EQ(stat(socket_path, &file), 0);
    EXPECT_TRUE(S_ISSOCK(file.st_mode));
    EXPECT_EQ(file.st_uid, geteuid());
    peer link;
    EXPECT_EQ(listener_of(link).pid, server.pid);
    EXPECT_EQ(link.exchange(registration), "OK\n");
  }
}

// A stale socket of another user in sticky /tmp cannot be replaced by a
// server that is not root; the report says why, under the label "bind".
TEST_F(attack_test, another_users_socket_stays_and_bind_says_why) {
  require_other_user();
  const pid_t owner = fork_as(nobody_uid, [] { close(bind_at_path()); });
  ASSERT_EQ(exit_description(wait_exit(owner)), "exit 0");
  spawn_spec launch;
  launch.set_env = {"DEVICE_PASSWORD="s + test_password};
  launch.uid = nobody_uid - 1;
  server_run server = spawn_server(launch, "server");
  const int status = wait_exit(server.pid);
  EXPECT_EQ(exit_description(status), "exit 1");
  EXPECT_EQ(server.errors(), "bind: Operation not permitted\n");
  struct stat file {};
  ASSERT_EQ(stat(socket_path, &file), 0);
  EXPECT_EQ(file.st_uid, static_cast<uid_t>(nobody_uid));
  EXPECT_EQ(private_directories_left(), 0);
}

// Another user listens at the path while no server runs. The client must not
// hand that user a single byte, the device password least of all, nor print
// its replies.
TEST_F(attack_test, impostor_of_another_user_gets_nothing_from_the_client) {
  require_other_user();
  const int heard = start_impostor();
  std::string unread;
  const finished f = run_client_on_pipe(registration, &unread);
  EXPECT_EQ(exit_description(f.status), "exit 1");
  EXPECT_EQ(f.err,
            "untrusted server: the device's socket belongs neither to root nor "
            "to this user\n");
  EXPECT_EQ(f.out, "");
  { peer first_link; }  // the impostor's first link is the test's own
  EXPECT_EQ(read_until(heard, "\n"), "0\n");
  EXPECT_EQ(unread, registration);  // standard input left unread
  close(heard);
}

// While no server runs, another user puts at the path a link to a socket
// that root listens on and the user's process accepts on (as a socket unit
// with User= hands it over), or a socket file of their own that a root
// listener answers. The listener's credentials say root either way: the
// client keeps the agent's rule for the file itself, and the listener
// never sees a connection, let alone the password.
TEST_F(attack_test, client_takes_only_a_socket_file_of_roots_at_the_path) {
  struct trial {
    const char* what;
    bool link;  // a link to the listener, else the listener's own file
    const char* said;
  };
  const trial trials[] = {
      {"a link to a socket of root's", true,
       "connect: the device's path is a symbolic link, which is not "
       "followed\n"},
      {"a socket file another user owns", false,
       "untrusted server: the device's socket belongs neither to root nor to "
       "this user\n"},
  };
  for (const trial& t : trials) {
    SCOPED_TRACE(t.what);
    const std::string target = t.link ? scratch("theirs.socket") : socket_path;
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, target.c_str());
    ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&address),
                   sizeof address),
              0);
    ASSERT_EQ(listen(listener, 5), 0);
    if (t.link) {
      ASSERT_EQ(symlink(target.c_str(), socket_path), 0);
    } else if (geteuid() == 0) {
      ASSERT_EQ(chown(socket_path, nobody_uid, nobody_uid), 0);
    } else {
      close(listener);
      unlink(target.c_str());
      continue;  // only root can give a file away
    }
    std::string unread;
    const finished f = run_client_on_pipe(registration, &unread);
    EXPECT_EQ(exit_description(f.status), "exit 1");
    EXPECT_EQ(f.err, t.said);
    EXPECT_EQ(unread, registration);
    EXPECT_LT(accept(listener, nullptr, nullptr), 0) << "the client connected";
    EXPECT_EQ(errno, EAGAIN);
    close(listener);
    unlink(socket_path);
    unlink(target.c_str());
  }
}

// The check trusts root and the client's own user: a server and a client of
// one ordinary user still work together.
TEST_F(attack_test, server_and_client_of_one_ordinary_user_work) {
  require_other_user();
  spawn_spec server_launch;
  server_launch.set_env = {"DEVICE_PASSWORD="s + test_password};
  server_launch.uid = nobody_uid;
  server_run server = spawn_server(server_launch, "server");
  ASSERT_TRUE(wait_in_accept(server.pid)) << server.errors();
  spawn_spec client_launch;
  client_launch.uid = nobody_uid;
  const piped_client client = spawn_piped_client(client_launch);
  EXPECT_EQ(drive_to_end(client, {{registration, "OK\n"},
                                  {password_message, "OK\n"},
                                  {"ON:\n", "OK\n"}}),
            "exit 0");
}

// Messages that carry the password without beginning with a keyword are
// traced as they are, with the mask in place of each copy of it.
TEST_F(attack_test, near_misses_never_show_the_password_in_the_trace) {
  const std::string pw = test_password;
  struct near_miss {
    const char* what;
    std::vector<std::string> reads;  // one message each
    std::vector<std::string> shown;  // between the quotes of each line
  };
  const std::vector<near_miss> cases = {
      {"lower case", {"register:" + pw + "\n"}, {"register:"s + mask + "\n"}},
      {"leading blank",
       {" REGISTER:" + pw + "\n"},
       {" REGISTER:"s + mask + "\n"}},
      {"byte-order mark",
       {"\xEF\xBB\xBFPASSWORD:" + pw + "\n"},
       {"\xEF\xBB\xBFPASSWORD:"s + mask + "\n"}},
      {"blank for colon",
       {"REGISTER " + pw + "\n"},
       {"REGISTER "s + mask + "\n"}},
      {"leading empty line",
       {"\nREGISTER:" + pw + "\n"},
       {"\nREGISTER:"s + mask + "\n"}},
      {"after a command in one read",
       {"STATUS:\nREGISTER:" + pw + "\n"},
       {"STATUS:\nREGISTER:"s + mask + "\n"}},
      {"keyword and password in two reads",
       {"REGISTER:", pw + "\n"},
       {"REGISTER:", mask + "\n"s}},
      {"twice in one message",
       {"ON:" + pw + pw + " and " + pw},
       {"ON:"s + mask + mask + " and " + mask}},
  };
  server_run server = start_server();
  std::string expected;
  for (const near_miss& c : cases) {
    SCOPED_TRACE(c.what);
    peer link;
    expected += "Link established...\n";
    for (const std::string& message : c.reads) {
      EXPECT_NE(link.exchange(message), "");
    }
    for (const std::string& shown : c.shown) expected += traced(shown);
    expected += "Link closed\n";
  }
  ASSERT_TRUE(wait_in_accept(server.pid));
  const std::string trace = server.trace();
  EXPECT_EQ(trace.find(pw), std::string::npos);
  EXPECT_EQ(trace, expected);
}

// With standard output on a device that is always full, the server answers
// as ever and says once, on standard error, that its trace is lost.
TEST_F(attack_test, trace_on_a_full_device_is_reported_once) {
  const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  const int null = open_null();
  const int err = open_output(scratch("server.errors"));
  spawn_spec launch;
  launch.set_env = {"DEVICE_PASSWORD="s + test_password};
  launch.fds = {null, full, err};
  launch.err_path = scratch("server.errors");
  server_run server = spawn_server(launch, "server", /*own_streams=*/false);
  close(full);
  close(null);
  close(err);
  ASSERT_TRUE(wait_in_accept(server.pid));
  for (int session = 0; session < 3; ++session) {
    peer link;
    EXPECT_EQ(link.exchange("STATUS:\n"), "INVALID\n");
    authenticate(link);
    EXPECT_EQ(link.exchange("OFF:\n"), "OK\n");
  }
  ASSERT_TRUE(wait_in_accept(server.pid));
  EXPECT_EQ(server.errors(), "trace: No space left on device\n");
}

// A trace that fails, recovers and fails again is reported at each start of
// a failure, and never while it keeps failing.
TEST_F(attack_test, trace_failure_is_reported_again_after_a_recovery) {
  const std::string small = scratch("small");
  ASSERT_EQ(mkdir(small.c_str(), 0700), 0);
  ASSERT_EQ(mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k"), 0);
  const std::string filler = small + "/filler";
  const auto fill = [&filler] {
    return system(
        ("dd if=/dev/zero of=" + filler + " bs=4k 2>/dev/null; sync").c_str());
  };
  spawn_spec launch;
  launch.set_env = {"DEVICE_PASSWORD="s + test_password};
  const int null = open_null();
  const int out = open_output(small + "/trace");
  const int err = open_output(scratch("server.errors"));
  launch.fds = {null, out, err};
  launch.out_path = small + "/trace";
  launch.err_path = scratch("server.errors");
  server_run server = spawn_server(launch, "server", /*own_streams=*/false);
  close(null);
  close(out);
  close(err);
  ASSERT_TRUE(wait_in_accept(server.pid));
  // More than a page of trace, so that it needs a block the file system
  // lacks even when the file's last block has room left.
  const auto session = [] {
    peer link;
    authenticate(link);
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(link.exchange("ON:" + std::string(1000, 'x')), "OK\n");
    }
  };
  fill();
  session();
  session();
  ASSERT_TRUE(wait_in_accept(server.pid));
  EXPECT_EQ(server.errors(), "trace: No space left on device\n");
  unlink(filler.c_str());
  session();
  ASSERT_TRUE(wait_in_accept(server.pid));
  EXPECT_NE(server.trace().find("Link closed\n"), std::string::npos);
  fill();
  session();
  ASSERT_TRUE(wait_in_accept(server.pid));
  EXPECT_EQ(server.errors(),
            "trace: No space left on device\n"
            "trace: No space left on device\n");
  server.stop();
  umount2(small.c_str(), MNT_DETACH);
}

}  // namespace
}  // namespace device_test
