#pragma once
// Installing the process-wide logging behind log.hpp: a filter, colour or
// not, and one output.
//
// Console output: the emitting thread formats the line and writes it with
// one write(2), or, on a thread that holds its lines (hold_lines, an event
// loop's thread), keeps it and writes the lines of a loop turn together;
// lines carry the thread number. A failed write loses the
// line (SIGPIPE is ignored unless the process set its own handler, so a
// closed pipe does not end the process). Daily-file output: the
// emitting thread formats the line and queues it; one background thread
// appends the lines to "<name>.<YYYY-MM-DD>" (UTC date of the line; an empty
// name gives the date alone) in the working directory, creating missing
// folders, and moves on to the next day's file when the date changes. Old
// files are never removed. The queue is bounded: a line that finds it full
// is dropped, so emitting never waits for the disk.
//
// The installation lives for the rest of the process; nothing reloads it.
#include "platform/log/filter.hpp"
#include "platform/result.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

namespace vellgard::platform::log {

using Clock = std::function<std::chrono::system_clock::time_point()>;

inline constexpr std::size_t kFileQueueCapacity = 128'000;

struct ConsoleOutput {
  int fd = 1;  // standard output; tests may pass a descriptor of their own
};

struct FileOutput {
  std::string name;
  std::size_t queue_capacity = kFileQueueCapacity;
};

// Test only: lines go to an in-memory buffer read by testing::take_captured.
struct CaptureOutput {
  bool thread_ids = true;
};

struct Options {
  Filter filter;
  bool colour = true;
  std::variant<ConsoleOutput, FileOutput, CaptureOutput> output;
  Clock clock;  // empty: the system clock; used for timestamps and the file date
};

// Installs the process-wide logging. Fails with a text containing
// "initializing rolling file appender failed" and the OS error when the
// daily file cannot be created or opened, and with a text containing
// "failed to set global default subscriber" when logging is installed
// already. On failure the installed logging (if any) stays as it was.
Result<void, std::string> install(Options options);

// Writes the lines the calling thread holds, then blocks until every line
// queued for the daily file has been written.
// Called at process exit (registered by install), so an orderly end loses
// no lines; a killed process loses what is still queued. No-op for the
// console.
void flush() noexcept;

// Holding console lines, for a thread that runs an event loop: after
// hold_lines(schedule) the console lines the calling thread emits are kept
// in a buffer of its own, whole and in order, and written with one write(2)
// by write_held_lines(); every line is formatted (and timestamped) as it is
// emitted, so what is written is the same bytes as without holding. The
// first line kept after a write calls `schedule` on the emitting thread,
// which must make this thread call write_held_lines() once the work at hand
// is done (the end of its loop's turn); a `schedule` that throws has the
// line written at once. Past kHeldLimit bytes the lines are written at once.
// end_holding(), flush() and the end of the thread (std::exit included)
// write what is held; after end_holding() lines are written one by one
// again. The daily file and the capture are not held. A process killed
// while a thread holds lines loses them.
inline constexpr std::size_t kHeldLimit = 64 * 1024;
void hold_lines(std::function<void()> schedule);
void write_held_lines() noexcept;
void end_holding() noexcept;

// Lines dropped so far because the file queue was full.
std::size_t dropped_lines() noexcept;

// "<name>.<YYYY-MM-DD>" for the UTC date of `time`, or the date alone.
std::string daily_file_name(std::string_view name, std::chrono::system_clock::time_point time);

namespace testing {
// Test only. Removes the installation (draining and stopping the file
// writer) so that a test can install again. The caller makes sure no other
// thread is logging at the time.
void reset();
// Test only. Holds the file writer so that the queue fills up.
void pause_file_writer(bool paused);
// Test only. Returns and clears what a CaptureOutput has collected.
std::string take_captured();
}  // namespace testing

}  // namespace vellgard::platform::log
