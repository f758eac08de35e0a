// The cost of one INFO line of the chat path, formatted and written to the
// console as the proxy does it: to /dev/null (the write call with nothing
// behind it), to a file (the call and the page-cache copy), from one thread
// and from four at once (the workers share the console); and with the
// level off (the filter test alone).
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
  options.output = log::ConsoleOutput{fd};
  if (auto installed = log::install(std::move(options)); !installed) {
    std::fprintf(stderr, "%s\n", installed.error().c_str());
    std::abort();
  }
}

// One thread installs the logging before the timed loop, which every thread
// enters together, and removes it after; with several threads, all write
// to the same descriptor, as the workers of the proxy do.
void request_line(benchmark::State& state, int fd, std::string_view level, bool regular_file = false) {
  const bool first = state.thread_index() == 0;
  if (first) install(fd, level);
  const std::string model = "gpt-x";
  std::size_t messages = 4;
  bool stream = false, bypass = true;
  std::int64_t lines = 0;
  for (auto _ : state) {
    VG_INFO(kTarget, "Chat completion request: model={}, messages={}, stream={}, bypass={}", model, messages, stream,
            bypass);
    benchmark::DoNotOptimize(messages);
    // Keeps the file small: the page cache, not the disk, takes the lines.
    if (first && regular_file && ++lines % 200'000 == 0) {
      state.PauseTiming();
      if (::ftruncate(fd, 0) != 0) std::abort();
      state.ResumeTiming();
    }
  }
  if (first) log::testing::reset();
}

void BM_InfoLineToDevNull(benchmark::State& state) {
  const int fd = ::open("/dev/null", O_WRONLY);
  request_line(state, fd, "info");
  ::close(fd);
}
BENCHMARK(BM_InfoLineToDevNull);

// The first thread opens the file and writes the lines of all (the others
// only log); the descriptor is not needed by the others.
void BM_InfoLineToFile(benchmark::State& state) {
  char name[] = "/tmp/bench_log.XXXXXX";
  int fd = -1;
  if (state.thread_index() == 0) {
    const int made = ::mkstemp(name);
    if (made < 0) std::abort();
    ::close(made);
    fd = ::open(name, O_WRONLY | O_APPEND);
  }
  request_line(state, fd, "info", true);
  if (fd >= 0) {
    ::close(fd);
    ::unlink(name);
  }
}
BENCHMARK(BM_InfoLineToFile)->Threads(1)->Threads(4)->UseRealTime();

void BM_InfoLineAtWarn(benchmark::State& state) {
  const int fd = ::open("/dev/null", O_WRONLY);
  request_line(state, fd, "warn");
  ::close(fd);
}
BENCHMARK(BM_InfoLineAtWarn);

}  // namespace

BENCHMARK_MAIN();
