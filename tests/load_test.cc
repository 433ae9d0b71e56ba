// Bounded load and hostile-peer runs of the real server, and both programs
// under valgrind, each in a private /tmp.
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tests/support/harness.h"

namespace device_test {
namespace {

using namespace std::string_literals;

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos;
       at = text.find(part, at + part.size())) {
    ++count;
  }
  return count;
}

// The number that follows `label` in a valgrind log (errors, allocations),
// or -1 when the log lacks it.
long valgrind_count(const std::string& log, const std::string& label) {
  const auto at = log.find(label);
  if (at == std::string::npos) return -1;
  return std::strtol(log.c_str() + at + label.size(), nullptr, 10);
}

// True when the bytes are nothing but whole replies.
bool only_replies(std::string bytes) {
  while (!bytes.empty()) {
    if (bytes.rfind("OK\n", 0) == 0) {
      bytes.erase(0, 3);
    } else if (bytes.rfind("INVALID\n", 0) == 0) {
      bytes.erase(0, 8);
    } else {
      return false;
    }
  }
  return true;
}

class load_test : public end_to_end_test {};

TEST_F(load_test, thousands_of_sessions_leave_the_server_as_it_was) {
  server_run server = start_server();
  const auto session = [] {
    peer link;
    EXPECT_EQ(link.exchange(registration), "OK\n");
    EXPECT_EQ(link.exchange("STATUS:\n"), "INVALID\n");
    EXPECT_EQ(link.exchange(password_message), "OK\n");
    EXPECT_EQ(link.exchange("STATUS:\n"), "OK\n");
    EXPECT_EQ(link.exchange("ON:\n"), "OK\n");
    EXPECT_EQ(link.exchange("OFF:\n"), "OK\n");
  };
  session();  // the trace's buffer exists from here on
  ASSERT_TRUE(wait_in_accept(server.pid));
  const int descriptors = open_descriptors(server.pid);
  [[maybe_unused]] const long resident = proc_status_kib(server.pid, "VmRSS");
  constexpr int sessions = 3000;
  for (int i = 0; i < sessions && !HasFailure(); ++i) session();
  ASSERT_TRUE(wait_in_accept(server.pid));
  EXPECT_EQ(open_descriptors(server.pid), descriptors);
#ifndef DEVICE_SANITIZE
  // The sanitizers' own bookkeeping grows; the server's does not.
  EXPECT_EQ(proc_status_kib(server.pid, "VmRSS"), resident);
#endif
  const std::string trace = server.trace();
  EXPECT_EQ(occurrences(trace, "Link established...\n"), sessions + 1u);
  EXPECT_EQ(occurrences(trace, "Link closed\n"), sessions + 1u);
  EXPECT_EQ(occurrences(trace, traced("ON:\n")), sessions + 1u);
}

// Random bytes of random lengths, peers that leave before their reply or
// with it unread, and a silent peer that holds a queue back: the server
// stays up, traces every link, serves the queue in order and then a normal
// session.
TEST_F(load_test, hostile_peers_never_stop_the_server) {
  server_run server = start_server();
  std::mt19937 random(20261218);
  const auto random_bytes = [&random](std::size_t most) {
    std::string bytes(1 + random() % most, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    return bytes;
  };
  std::size_t links = 0;
  for (int i = 0; i < 300 && !HasFailure(); ++i, ++links) {
    peer link;
    switch (i % 3) {
      case 0: {  // noise, then every reply it earned
        link.send(random_bytes(3000));
        shutdown(link.fd(), SHUT_WR);
        std::string replies, more;
        while (!(more = link.receive()).empty()) replies += more;
        EXPECT_FALSE(replies.empty());
        EXPECT_TRUE(only_replies(replies)) << testing::PrintToString(replies);
        break;
      }
      case 1:  // gone before its reply
        link.send(random_bytes(100));
        break;
      case 2:  // gone with its reply unread
        link.send(registration);
        EXPECT_TRUE(link.wait_readable());
        break;
    }
  }
  {
    peer silent;
    std::vector<std::unique_ptr<peer>> queued;
    for (int k = 0; k < 4; ++k) {
      queued.push_back(std::make_unique<peer>());
      queued.back()->send("STATUS:queued " + std::to_string(k) + "\n");
    }
    ASSERT_TRUE(wait_in_read(server.pid));
    for (auto& q : queued) EXPECT_FALSE(q->readable());
    silent.close();
    for (auto& q : queued) {
      EXPECT_EQ(q->receive(), "INVALID\n");
      q->close();
    }
    links += 5;
  }
  peer normal;
  authenticate(normal);
  EXPECT_EQ(normal.exchange("ON:\n"), "OK\n");
  normal.close();
  ++links;
  ASSERT_TRUE(wait_in_accept(server.pid));
  const std::string trace = server.trace();
  EXPECT_EQ(occurrences(trace, "Link established...\n"), links);
  EXPECT_EQ(occurrences(trace, "Link closed\n"), links);
  std::string in_order = "Link established...\nLink closed\n";
  for (int k = 0; k < 4; ++k) {
    in_order += "Link established...\n" +
                traced("STATUS:queued " + std::to_string(k) + "\n") +
                "Link closed\n";
  }
  EXPECT_NE(trace.find(in_order), std::string::npos);
  EXPECT_EQ(server.errors(), "");
}

// Both programs for a full session under valgrind: no errors, and no heap
// but (in the server) the C library's own buffer for the trace.
TEST_F(load_test, valgrind_finds_nothing_and_no_heap_but_stdio) {
#ifdef DEVICE_SANITIZE
  GTEST_SKIP() << "valgrind does not run sanitizer builds";
#endif
  if (system("valgrind --version > /dev/null 2>&1") != 0) {
    GTEST_SKIP() << "valgrind is not installed (apt-get install valgrind)";
  }
  const auto under_valgrind = [this](const char* program,
                                     const std::string& log) {
    return std::vector<std::string>{"/usr/bin/env",
                                    "valgrind",
                                    "--error-exitcode=99",
                                    "--leak-check=full",
                                    "--log-file=" + scratch(log),
                                    program};
  };
  spawn_spec server_spec;
  server_spec.argv = under_valgrind(server_binary, "server.valgrind");
  server_spec.set_env = {"DEVICE_PASSWORD="s + test_password};
  server_run server = spawn_server(server_spec, "server");
  ASSERT_TRUE(wait_in_accept(server.pid))
      << read_file(scratch("server.valgrind"));

  spawn_spec client_spec;
  client_spec.argv = under_valgrind(client_binary, "client.valgrind");
  const piped_client client = spawn_piped_client(client_spec);
  EXPECT_EQ(drive_to_end(client, {{"STATUS:\n", "INVALID\n"},
                                  {registration, "OK\n"},
                                  {password_message, "OK\n"},
                                  {"ON:\n", "OK\n"},
                                  {"OFF:\n", "OK\n"}}),
            "exit 0")
      << read_file(scratch("client.valgrind"));
  ASSERT_TRUE(wait_in_accept(server.pid));
  kill(server.pid, SIGTERM);
  wait_exit(server.pid);

  const std::string server_log = read_file(scratch("server.valgrind"));
  const std::string client_log = read_file(scratch("client.valgrind"));
  for (const std::string* log : {&server_log, &client_log}) {
    EXPECT_EQ(valgrind_count(*log, "ERROR SUMMARY:"), 0) << *log;
  }
  // The C library's own buffer for the trace, at most; the client none.
  EXPECT_LE(valgrind_count(server_log, "total heap usage:"), 1) << server_log;
  EXPECT_EQ(valgrind_count(client_log, "total heap usage:"), 0) << client_log;
}

}  // namespace
}  // namespace device_test
