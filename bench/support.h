// What the benchmarks share: starting a responder at the rendezvous path,
// driving an authenticated link, and reading off the runs.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>
#include <sys/un.h>

#include <string_view>
#include <vector>

#include "tests/support/vocabulary.h"

namespace device_bench {

using device_test::socket_path;
using device_test::test_password;

[[noreturn]] void die(const char* what);

// Starts `program` with the benchmark's password and its standard output on
// `trace_path`, and waits until it listens.
pid_t start_listening(const char* program, const char* trace_path);

// A connection to the rendezvous path that has registered and given the
// password.
int open_authenticated_link();

// Sends one message and reads one reply; dies when either fails.
void exchange(int fd, std::string_view message);

double median(std::vector<double> values);

// The monotonic clock in milliseconds.
double now_ms();

// User and system time of a finished child, in milliseconds.
double cpu_ms(const rusage& usage);

}  // namespace device_bench
