#pragma once
// The one line format:
//   2026-03-07T14:05:09.123456Z  INFO ThreadId(01) vellgard::server: message
// timestamp (UTC, microseconds), level in five columns, the emitting
// thread's number (console only), target with a colon, message, line feed.
// With colour the timestamp and the target are dimmed and the level is
// coloured; each coloured piece ends with the reset code. Control characters
// in the message (all but tab) are written as escapes (\n, \r, \xHH, and
// \u{HH} for C1), so that one event is always one line.
#include "platform/log/log.hpp"

#include <chrono>
#include <string>
#include <string_view>

namespace vellgard::platform::log {

struct LineStyle {
  bool colour = true;
  bool thread_id = true;
};

// Appends one finished line to `out` (nothing is cleared). Reusing `out`
// across calls makes formatting allocation-free once it has grown.
void format_line(std::string& out, std::chrono::system_clock::time_point time, Level level,
                 std::string_view target, std::string_view message, const LineStyle& style,
                 unsigned thread_number);

// Appends the RFC 3339 UTC form with six fractional digits and "Z".
void format_timestamp(std::string& out, std::chrono::system_clock::time_point time);

// The calling thread's number, handed out from 1 in the order in which
// threads first ask. Installing the logging asks on the installing thread,
// so the main thread of the process is number 1.
unsigned current_thread_number() noexcept;

}  // namespace vellgard::platform::log
