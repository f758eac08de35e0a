// The installed logging: the global state read by enabled() and emit().
#include "platform/log/daily_file.hpp"
#include "platform/log/line.hpp"
#include "platform/log/log.hpp"
#include "platform/log/setup.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace vellgard::platform::log {
namespace {

struct State {
  Filter filter;
  LineStyle style;
  Clock clock;
  int console_fd = -1;                      // console output
  std::unique_ptr<DailyFileWriter> writer;  // daily-file output
  bool capture = false;                     // test capture
  std::mutex capture_mutex;
  std::string captured;

  std::chrono::system_clock::time_point now() const {
    return clock ? clock() : std::chrono::system_clock::now();
  }
};

// Both are constant-initialised, so enabled() is safe before main() and
// before installation. The state is never freed while the process runs: a
// thread may still be reading it after a test reset.
std::atomic<State*> g_state{nullptr};
std::atomic<int> g_min_level{Filter::kOff};
std::mutex g_install_mutex;

std::vector<std::unique_ptr<State>>& retired() {
  static auto* states = new std::vector<std::unique_ptr<State>>();
  return *states;
}

void write_line(int fd, const std::string& line) noexcept {
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    done += static_cast<std::size_t>(n);
  }
}

// The console lines of a thread that holds them (hold_lines), with the
// descriptor they go to.
struct HeldLines {
  std::string lines;
  int fd = -1;
  std::function<void()> schedule;
  bool holding = false;
  bool scheduled = false;

  HeldLines() = default;
  HeldLines(const HeldLines&) = delete;
  HeldLines& operator=(const HeldLines&) = delete;
  // A thread that ends, also by std::exit, writes what it still holds.
  ~HeldLines() { write_out(); }

  void write_out() noexcept {
    scheduled = false;
    if (lines.empty()) return;
    write_line(fd, lines);
    lines.clear();
    if (lines.capacity() > 4 * kHeldLimit) std::string().swap(lines);
  }
};

thread_local HeldLines t_held;

// Formats the line at the end of what the thread holds; a line whose
// formatting fails leaves nothing of itself behind.
void hold_line(HeldLines& held, int fd, std::chrono::system_clock::time_point now, Level level,
               std::string_view target, std::string_view message, const LineStyle& style, unsigned thread) {
  if (held.fd != fd) {
    held.write_out();
    held.fd = fd;
  }
  const std::size_t before = held.lines.size();
  try {
    format_line(held.lines, now, level, target, message, style, thread);
  } catch (...) {
    held.lines.resize(before);
    return;
  }
  if (held.lines.size() >= kHeldLimit) {
    held.write_out();
  } else if (!held.scheduled) {
    held.scheduled = true;
    try {
      held.schedule();
    } catch (...) {
      held.write_out();
    }
  }
}

void flush_at_exit() { flush(); }

// A console whose reader has gone away (a closed pipe) must cost the line,
// not the process: without this the first such write raises SIGPIPE, whose
// default action ends the process. A handler someone else installed stays.
void ignore_broken_pipe() {
  struct sigaction current {};
  if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
    ::signal(SIGPIPE, SIG_IGN);
  }
}

}  // namespace

bool enabled(Level level, std::string_view target) noexcept {
  if (static_cast<int>(level) < g_min_level.load(std::memory_order_relaxed)) return false;
  const State* state = g_state.load(std::memory_order_acquire);
  return state != nullptr && state->filter.enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view message) noexcept {
  State* state = g_state.load(std::memory_order_acquire);
  if (state == nullptr || !state->filter.enabled(level, target)) return;
  try {
    thread_local std::string buffer;
    buffer.clear();
    const auto now = state->now();
    const unsigned thread = state->style.thread_id ? current_thread_number() : 0;
    if (state->console_fd >= 0 && t_held.holding) {
      hold_line(t_held, state->console_fd, now, level, target, message, state->style, thread);
      return;
    }
    format_line(buffer, now, level, target, message, state->style, thread);
    if (state->writer) {
      state->writer->push(now, buffer);
    } else if (state->capture) {
      std::lock_guard lock(state->capture_mutex);
      state->captured.append(buffer);
    } else {
      write_line(state->console_fd, buffer);
    }
    // One huge message should not pin its memory to the thread for good.
    if (buffer.capacity() > 64 * 1024) std::string().swap(buffer);
  } catch (...) {
    // The line is lost; logging goes on.
  }
}

Result<void, std::string> install(Options options) {
  std::lock_guard lock(g_install_mutex);
  // The installing thread takes its number before any other thread can log.
  current_thread_number();

  auto state = std::make_unique<State>();
  state->filter = std::move(options.filter);
  state->style.colour = options.colour;
  state->clock = std::move(options.clock);

  if (auto* file = std::get_if<FileOutput>(&options.output)) {
    state->style.thread_id = false;
    auto writer = DailyFileWriter::open(file->name, state->now(), file->queue_capacity);
    if (!writer) return unexpected(std::move(writer.error()));
    state->writer = std::move(*writer);
  } else if (auto* capture = std::get_if<CaptureOutput>(&options.output)) {
    state->style.thread_id = capture->thread_ids;
    state->capture = true;
  } else {
    state->style.thread_id = true;
    state->console_fd = std::get<ConsoleOutput>(options.output).fd;
  }

  if (g_state.load(std::memory_order_acquire) != nullptr) {
    return unexpected(std::string(
        "failed to set global default subscriber: a process-wide logger has already been installed"));
  }

  if (state->console_fd >= 0) ignore_broken_pipe();
  if (state->writer) {
    state->writer->start();
    static const bool registered = (std::atexit(flush_at_exit), true);
    (void)registered;
  }
  const auto max = state->filter.max_level();
  g_state.store(state.release(), std::memory_order_release);
  g_min_level.store(max ? static_cast<int>(*max) : Filter::kOff, std::memory_order_relaxed);
  return {};
}

void hold_lines(std::function<void()> schedule) {
  t_held.write_out();
  t_held.schedule = std::move(schedule);
  t_held.holding = static_cast<bool>(t_held.schedule);
}

void write_held_lines() noexcept { t_held.write_out(); }

void end_holding() noexcept {
  t_held.write_out();
  t_held.holding = false;
  t_held.schedule = nullptr;
}

fmt::memory_buffer& detail::message_buffer() noexcept {
  thread_local fmt::memory_buffer buffer;
  return buffer;
}

void flush() noexcept {
  t_held.write_out();
  State* state = g_state.load(std::memory_order_acquire);
  if (state == nullptr || !state->writer) return;
  try {
    state->writer->flush();
  } catch (...) {
  }
}

std::size_t dropped_lines() noexcept {
  const State* state = g_state.load(std::memory_order_acquire);
  return state != nullptr && state->writer ? state->writer->dropped() : 0;
}

namespace testing {

void reset() {
  std::lock_guard lock(g_install_mutex);
  g_min_level.store(Filter::kOff, std::memory_order_relaxed);
  State* state = g_state.exchange(nullptr, std::memory_order_acq_rel);
  if (state == nullptr) return;
  if (state->writer) state->writer->stop();
  retired().emplace_back(state);
}

void pause_file_writer(bool paused) {
  State* state = g_state.load(std::memory_order_acquire);
  if (state != nullptr && state->writer) state->writer->set_paused(paused);
}

std::string take_captured() {
  State* state = g_state.load(std::memory_order_acquire);
  if (state == nullptr) return {};
  std::lock_guard lock(state->capture_mutex);
  return std::exchange(state->captured, {});
}

}  // namespace testing
}  // namespace vellgard::platform::log
