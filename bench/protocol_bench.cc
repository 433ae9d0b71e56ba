// handle_message per call, beside the floor of judging a message at all: one
// comparison of its first bytes with a keyword.
//
//   build/bench/protocol_bench
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "server/protocol.h"

namespace {

// The register_right capture spells this same text out after its keyword, so changing one without
// the other would silently measure the refusal instead.
const std::string password = "s3cret pass";

void run_handle_message(benchmark::State& state, device::link_state from,
                        const std::string& message) {
  for (auto _ : state) {
    const device::outcome result = device::handle_message(
        from, {message.data(), message.size()}, password);
    benchmark::DoNotOptimize(result);
  }
}

void baseline_keyword_compare(benchmark::State& state) {
  const std::string message = "STATUS:\n";
  // The pointer itself is volatile, so it is reloaded each round and the compiler cannot work the
  // comparison out once in advance.
  const char* volatile keyword = "STATUS:";
  for (auto _ : state) {
    benchmark::DoNotOptimize(std::memcmp(message.data(), keyword, 7));
  }
}

}  // namespace

BENCHMARK(baseline_keyword_compare);
BENCHMARK_CAPTURE(run_handle_message, status_authenticated,
                  device::link_state::authenticated, std::string("STATUS:\n"));
BENCHMARK_CAPTURE(run_handle_message, register_right,
                  device::link_state::unregistered,
                  std::string("REGISTER:s3cret pass\n"));
// Differs only in the last letter's case; password_follows still compares all 12 bytes, the 11 of
// the password and the newline.
BENCHMARK_CAPTURE(run_handle_message, password_wrong,
                  device::link_state::registered,
                  std::string("PASSWORD:s3cret pasS\n"));
// The longest message, yet each of the five keyword tests fails at its first byte, so the length
// adds no scanning.
BENCHMARK_CAPTURE(run_handle_message, no_keyword_1024_bytes,
                  device::link_state::authenticated, std::string(1024, 'x'));

BENCHMARK_MAIN();
