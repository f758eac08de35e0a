#pragma once
// Reading log lines back in tests without std::regex (which trips
// -Wmaybe-uninitialized under the sanitizer build of g++ 12).
#include <optional>
#include <string>
#include <string_view>

namespace vellgard::platform::log::test {

// "YYYY-MM-DDTHH:MM:SS.ffffffZ"
inline bool is_timestamp(std::string_view s) {
  constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd.ddddddZ";
  if (s.size() != kShape.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (kShape[i] == 'd' ? (s[i] < '0' || s[i] > '9') : s[i] != kShape[i]) return false;
  }
  return true;
}

struct PlainLine {
  std::string level;   // five columns
  std::string thread;  // digits inside ThreadId(...), empty when absent
  std::string rest;    // "target: message"
};

// Splits an uncoloured line (without its line feed).
inline std::optional<PlainLine> split_line(std::string_view line) {
  if (line.size() < 34 || !is_timestamp(line.substr(0, 27)) || line[27] != ' ' || line[33] != ' ') {
    return std::nullopt;
  }
  PlainLine out{std::string(line.substr(28, 5)), "", ""};
  line.remove_prefix(34);
  if (line.substr(0, 9) == "ThreadId(") {
    const std::size_t close = line.find(") ");
    if (close == std::string_view::npos || close < 11) return std::nullopt;
    out.thread = std::string(line.substr(9, close - 9));
    if (out.thread.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    line.remove_prefix(close + 2);
  }
  out.rest = std::string(line);
  return out;
}

}  // namespace vellgard::platform::log::test
