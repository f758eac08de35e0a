#include "platform/log/line.hpp"

#include "platform/log/line_shape.hpp"

#include <gtest/gtest.h>

#include <iterator>
#include <thread>
#include <vector>

namespace vellgard::platform::log {
namespace {

using namespace std::chrono;

// 2026-03-07T14:05:09.123456Z
const system_clock::time_point kTime =
    sys_days{year{2026} / 3 / 7} + hours{14} + minutes{5} + seconds{9} + microseconds{123456};

// Formats one line with a fixed target and message and thread number 3, which appears as
// "ThreadId(03)".
std::string line(Level level, const LineStyle& style, system_clock::time_point t = kTime) {
  std::string out;
  format_line(out, t, level, "vellgard::server", "Starting VELLGARD proxy server on 127.0.0.1:8080", style, 3);
  return out;
}

// Levels are right-aligned in five columns, so INFO and WARN get a leading space. Without
// thread_id, the ThreadId field and its space disappear.
TEST(LineTest, PlainLayoutForEveryLevel) {
  const std::pair<Level, const char*> levels[] = {
      {Level::Trace, "TRACE"}, {Level::Debug, "DEBUG"}, {Level::Info, " INFO"},
      {Level::Warn, " WARN"},  {Level::Error, "ERROR"},
  };
  for (const auto& [level, text] : levels) {
    EXPECT_EQ(line(level, {.colour = false, .thread_id = true}),
              std::string("2026-03-07T14:05:09.123456Z ") + text +
                  " ThreadId(03) vellgard::server: Starting VELLGARD proxy server on 127.0.0.1:8080\n");
  }
  EXPECT_EQ(line(Level::Info, {.colour = false, .thread_id = false}),
            "2026-03-07T14:05:09.123456Z  INFO vellgard::server: Starting VELLGARD proxy server on 127.0.0.1:8080\n");
}

// The timestamp and the target share one style, each level has its own colour code, and each
// styled part is closed with a reset; the message has no codes.
TEST(LineTest, ColouredLayout) {
  const std::pair<Level, const char*> levels[] = {
      {Level::Trace, "\x1b[35mTRACE"}, {Level::Debug, "\x1b[34mDEBUG"}, {Level::Info, "\x1b[32m INFO"},
      {Level::Warn, "\x1b[33m WARN"},  {Level::Error, "\x1b[31mERROR"},
  };
  for (const auto& [level, text] : levels) {
    EXPECT_EQ(line(level, {.colour = true, .thread_id = true}),
              std::string("\x1b[2m2026-03-07T14:05:09.123456Z\x1b[0m ") + text +
                  "\x1b[0m ThreadId(03) \x1b[2mvellgard::server:\x1b[0m Starting VELLGARD proxy server on "
                  "127.0.0.1:8080\n");
  }
}

TEST(LineTest, TimestampIsUtcWithSixFractionalDigits) {
  const std::pair<system_clock::time_point, const char*> cases[] = {
      {sys_days{year{1999} / 12 / 31} + hours{23} + minutes{59} + seconds{59} + microseconds{999999},
       "1999-12-31T23:59:59.999999Z"},
      {sys_days{year{2024} / 2 / 29} + microseconds{7}, "2024-02-29T00:00:00.000007Z"},
      // Sub-microsecond parts are cut, not rounded into the next second.
      {sys_days{year{2026} / 1 / 1} + nanoseconds{999'999'999}, "2026-01-01T00:00:00.999999Z"},
      // The same second again, the next one, and back: the date and time
      // written up to the second are those of the time given, whatever came
      // before on this thread.
      {sys_days{year{2026} / 1 / 1} + microseconds{1}, "2026-01-01T00:00:00.000001Z"},
      {sys_days{year{2026} / 1 / 1} + seconds{1}, "2026-01-01T00:00:01.000000Z"},
      {sys_days{year{2026} / 1 / 1} - microseconds{1}, "2025-12-31T23:59:59.999999Z"},
  };
  for (const auto& [t, text] : cases) {
    std::string out;
    format_timestamp(out, t);
    EXPECT_EQ(out, text);
  }
  // The current time can only be checked for its shape, since its value is not known in advance.
  std::string now;
  format_timestamp(now, system_clock::now());
  EXPECT_TRUE(test::is_timestamp(now)) << now;
}

// A thread gets the same number each time it asks, and another thread gets a different, non-zero
// number.
TEST(LineTest, ThreadNumbersAreStablePerThreadAndDistinct) {
  const unsigned mine = current_thread_number();
  EXPECT_EQ(current_thread_number(), mine);
  unsigned other = 0;
  std::thread([&] { other = current_thread_number(); }).join();
  EXPECT_NE(other, mine);
  EXPECT_NE(other, 0u);

  std::string out;
  // A thread number passed in is written as given; with 123 there is no zero padding.
  format_line(out, kTime, Level::Info, "t", "m", {.colour = false, .thread_id = true}, 123);
  EXPECT_NE(out.find(" ThreadId(123) t: m\n"), std::string::npos) << out;
}


TEST(LineTest, ControlCharactersInTheMessageAreEscapedSoOneEventIsOneLine) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"model=gpt\n2026-03-07T14:05:09.123456Z ERROR vellgard::server: forged",
       "model=gpt\\n2026-03-07T14:05:09.123456Z ERROR vellgard::server: forged"},
      {"a\r\nb", "a\\r\\nb"},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {std::string_view("nul\0end", 7), "nul\\x00end"},
      {"bell\x07 del\x7f", "bell\\x07 del\\x7f"},
      // C1 controls in their UTF-8 form (CSI is U+009B).
      {"csi\xc2\x9b" "31m", "csi\\u{9b}31m"},
      // Tab, printable UTF-8 (also starting with the C1 lead byte), invalid
      // bytes and backslashes stay as they are.
      {"tab\there \xc2\xb0 \xe2\x86\x92 caf\xc3\xa9 \xff \\n", "tab\there \xc2\xb0 \xe2\x86\x92 caf\xc3\xa9 \xff \\n"},
      {"ends with a lead byte \xc2", "ends with a lead byte \xc2"},
  };
  // Each kind of control character (and tab, which stays) at every place of
  // a longer message, so at every offset inside and across the eight-byte
  // words in which messages are scanned.
  const std::pair<std::string_view, std::string_view> kinds[] = {
      {"\n", "\\n"}, {"\x01", "\\x01"}, {"\x7f", "\\x7f"}, {"\xc2\x9b", "\\u{9b}"}, {"\t", "\t"}};
  // With 25 printable characters and inserts at positions 0 to 25, each kind of character lands at
  // every offset across several eight-byte words.
  const std::string printable = "abcdefghijklmnopqrstuvwxy";
  std::vector<std::pair<std::string, std::string>> swept;
  for (const auto& [raw, escaped] : kinds) {
    for (std::size_t at = 0; at <= printable.size(); ++at) {
      // The raw text goes into the message, and its expected escape goes into the written copy at
      // the same place.
      std::string message = printable, written = printable;
      message.insert(at, raw);
      written.insert(at, escaped);
      swept.emplace_back(message, written);
    }
  }
  std::vector<std::pair<std::string, std::string>> all(std::begin(cases), std::end(cases));
  all.insert(all.end(), swept.begin(), swept.end());
  for (const auto& [message, written] : all) {
    SCOPED_TRACE(message);
    for (bool colour : {false, true}) {
      std::string out;
      format_line(out, kTime, Level::Info, "vellgard::server", message, {.colour = colour, .thread_id = false}, 1);
      // Only the tail from the target on is compared, so the timestamp and codes in front do not
      // matter.
      const std::string tail = std::string(colour ? "\x1b[2mvellgard::server:\x1b[0m " : "vellgard::server: ") +
                               std::string(written) + "\n";
      ASSERT_GE(out.size(), tail.size());
      EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
      // The only line feed is the one that ends the line.
      EXPECT_EQ(out.find('\n'), out.size() - 1);
    }
  }
}

}  // namespace
}  // namespace vellgard::platform::log
