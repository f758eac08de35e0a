// Lower-casing 1 KB of ASCII and of non-ASCII text; debug quoting 1 KB.
#include <benchmark/benchmark.h>

#include <string>

#include "platform/text/text.hpp"

namespace {

using vellgard::platform::text::debug_quote;
using vellgard::platform::text::to_lower;

// Appends whole units while they still fit, so the result never exceeds size and never splits a
// unit; a 45-byte unit repeated toward 1024 gives 22 copies, 990 bytes.
std::string repeat_to(std::string_view unit, std::size_t size) {
  std::string s;
  while (s.size() + unit.size() <= size) s += unit;
  return s;
}

void run_lower(benchmark::State& state, const std::string& in) {
  for (auto _ : state) {
    // Each iteration returns a new string, so allocation is part of the measured cost.
    std::string out = to_lower(in);
    benchmark::DoNotOptimize(out.data());
  }
  // The rate uses the actual input length, 990 bytes in that example rather than 1024.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

void BM_ToLowerAscii1K(benchmark::State& state) {
  run_lower(state, repeat_to("Please FIX the Failing Test in src/Main.cpp; ", 1024));
}
void BM_ToLowerNonAscii1K(benchmark::State& state) {
  run_lower(state, repeat_to("Bitte \xc3\x84NDERE die Datei \xc3\x9c" "BER Stra\xc3\x9f" "e \xe4\xb8\xad\xe6\x96\x87. ", 1024));
}
// A capital sigma needs its neighbours (final or not): the slower path.
void BM_ToLowerGreekSigma1K(benchmark::State& state) {
  run_lower(state, repeat_to("\xce\x9f\xce\x94\xce\x9f\xce\xa3 \xce\xa3\xce\x9f ", 1024));
}
void BM_DebugQuote1K(benchmark::State& state) {
  // The input mixes plain text with quotes, backslashes, a line feed and non-ASCII bytes.
  const std::string in = repeat_to("Configuration file not found: \"C:\\cfg\\a.yaml\"\n caf\xc3\xa9 ", 1024);
  for (auto _ : state) {
    std::string out = debug_quote(in);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_ToLowerAscii1K);
BENCHMARK(BM_ToLowerNonAscii1K);
BENCHMARK(BM_ToLowerGreekSigma1K);
BENCHMARK(BM_DebugQuote1K);

}  // namespace

BENCHMARK_MAIN();
