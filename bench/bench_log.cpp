// The cost of one INFO line of the chat path, formatted and written to the
// console as the proxy does it: to /dev/null (the write call with nothing
// behind it), to a file (the call and the page-cache copy); formatted into
// the test capture (no write call: the formatting, a lock and a copy); and
// with the level off (the filter test alone).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/log/log.hpp"
#include "platform/log/setup.hpp"

namespace {

namespace log = vellgard::platform::log;

constexpr std::string_view kTarget = "vellgard::server";

void install(int fd, std::string_view level) {
  log::testing::reset();
  log::Options options;
  options.filter = log::Filter::parse(level);
  options.colour = false;
  if (fd >= 0) {
    options.output = log::ConsoleOutput{fd};
  } else {
    options.output = log::CaptureOutput{};
  }
  if (auto installed = log::install(std::move(options)); !installed) {
    std::fprintf(stderr, "%s\n", installed.error().c_str());
    std::abort();
  }
}

void request_line(benchmark::State& state, int fd, std::string_view level, bool regular_file = false) {
  install(fd, level);
  const std::string model = "gpt-x";
  std::size_t messages = 4;
  bool stream = false, bypass = true;
  std::int64_t lines = 0;
  for (auto _ : state) {
    VG_INFO(kTarget, "Chat completion request: model={}, messages={}, stream={}, bypass={}", model, messages, stream,
            bypass);
    benchmark::DoNotOptimize(messages);
    // Keeps the file small: the page cache, not the disk, takes the lines.
    if (++lines % 200'000 == 0 && (regular_file || fd < 0)) {
      state.PauseTiming();
      if (fd < 0) {
        log::testing::take_captured();
      } else if (::ftruncate(fd, 0) != 0) {
        std::abort();
      }
      state.ResumeTiming();
    }
  }
  log::testing::reset();
}

void BM_InfoLineToDevNull(benchmark::State& state) {
  const int fd = ::open("/dev/null", O_WRONLY);
  request_line(state, fd, "info");
  ::close(fd);
}
BENCHMARK(BM_InfoLineToDevNull);

void BM_InfoLineToFile(benchmark::State& state) {
  char name[] = "/tmp/bench_log.XXXXXX";
  const int made = ::mkstemp(name);
  if (made < 0) std::abort();
  ::close(made);
  const int fd = ::open(name, O_WRONLY | O_APPEND);
  request_line(state, fd, "info", true);
  ::close(fd);
  ::unlink(name);
}
BENCHMARK(BM_InfoLineToFile);

void BM_InfoLineFormattedOnly(benchmark::State& state) { request_line(state, -1, "info"); }
BENCHMARK(BM_InfoLineFormattedOnly);

void BM_InfoLineAtWarn(benchmark::State& state) {
  const int fd = ::open("/dev/null", O_WRONLY);
  request_line(state, fd, "warn");
  ::close(fd);
}
BENCHMARK(BM_InfoLineAtWarn);

}  // namespace

BENCHMARK_MAIN();
