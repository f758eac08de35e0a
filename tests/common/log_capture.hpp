#pragma once
// The log lines of a test process, captured in memory; header-only, for
// every test binary that reads what the code under test logs.
//
// The first CapturedLog of a process installs an in-memory output for the
// process-wide logging (the filter it is given, no colour, no thread ids),
// which stays for the rest of the process; the filter of a later one is not
// used. Each CapturedLog sees the lines emitted after it was made, captured
// as they are emitted. Tests of one process run one at a time, which this
// relies on. Each test binary fixes its filter in a class of its own named
// LogCapture.
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log/filter.hpp"
#include "platform/log/setup.hpp"

namespace vellgard::testing {

// One captured line, taken apart.
struct LogLine {
  std::string level;  // "DEBUG", "INFO", ...
  std::string target;
  std::string message;
  bool operator==(const LogLine&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const LogLine& l) {
  return os << l.level << ' ' << l.target << ": " << l.message;
}

class CapturedLog {
 public:
  // Installs the capture with `filter` ("info", "trace", ...) when it is the
  // first of the process; drops what earlier captures left behind.
  explicit CapturedLog(std::string_view filter) {
    static std::once_flag once;
    std::call_once(once, [filter] {
      platform::log::Options options;
      options.filter = platform::log::Filter::parse(filter);
      options.colour = false;
      options.output = platform::log::CaptureOutput{.thread_ids = false};
      if (!platform::log::install(std::move(options))) throw std::runtime_error("LogCapture: install failed");
    });
    platform::log::testing::take_captured();
  }

  // Every line captured since construction.
  std::string text() {
    text_ += platform::log::testing::take_captured();
    return text_;
  }

  // The lines that contain `needle`, in order.
  std::vector<std::string> lines_with(std::string_view needle) {
    const std::string all = text();
    std::vector<std::string> out;
    for (std::string_view line : split(all)) {
      if (line.find(needle) != std::string_view::npos) out.emplace_back(line);
    }
    return out;
  }

  // The lines of the targets that start with `prefix`, in order. Each line
  // is "<time> <level> <target>: <message>".
  std::vector<LogLine> lines(std::string_view prefix = "vellgard::") {
    text();
    std::vector<LogLine> out;
    for (std::string_view line : split(text_)) {
      const std::size_t after_time = line.find(' ');
      if (after_time == std::string_view::npos || line.size() < after_time + 7) continue;
      std::string_view level = line.substr(after_time + 1, 5);
      while (level.starts_with(' ')) level.remove_prefix(1);
      std::string_view tail = line.substr(after_time + 7);
      const std::size_t colon = tail.find(": ");
      if (colon == std::string_view::npos) continue;
      LogLine l{std::string(level), std::string(tail.substr(0, colon)), std::string(tail.substr(colon + 2))};
      if (l.target.starts_with(prefix)) out.push_back(std::move(l));
    }
    return out;
  }

 private:
  // The lines of `all`, each without its line feed; a last line without
  // one counts, an empty end does not.
  static std::vector<std::string_view> split(std::string_view all) {
    std::vector<std::string_view> out;
    while (!all.empty()) {
      const std::size_t eol = all.find('\n');
      out.push_back(all.substr(0, eol));
      all = eol == std::string_view::npos ? std::string_view() : all.substr(eol + 1);
    }
    return out;
  }

  std::string text_;
};

}  // namespace vellgard::testing
