#include "platform/log/line.hpp"

#include <atomic>

namespace vellgard::platform::log {
namespace {

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";

void append_digits(std::string& out, long long value, int width) {
  char buf[24];
  int n = 0;
  unsigned long long v = value < 0 ? 0ULL : static_cast<unsigned long long>(value);
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  for (int i = n; i < width; ++i) out.push_back('0');
  while (n > 0) out.push_back(buf[--n]);
}

struct LevelLook {
  std::string_view text;
  std::string_view colour;
};

constexpr LevelLook kLevels[] = {
    {"TRACE", "\x1b[35m"}, {"DEBUG", "\x1b[34m"}, {" INFO", "\x1b[32m"},
    {" WARN", "\x1b[33m"}, {"ERROR", "\x1b[31m"},
};

std::atomic<unsigned> g_next_thread_number{1};

}  // namespace

void format_timestamp(std::string& out, std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto micros = time_point_cast<microseconds>(time);
  const auto day = floor<days>(micros);
  const year_month_day ymd{day};
  const hh_mm_ss<microseconds> tod{micros - day};
  append_digits(out, static_cast<int>(ymd.year()), 4);
  out.push_back('-');
  append_digits(out, static_cast<unsigned>(ymd.month()), 2);
  out.push_back('-');
  append_digits(out, static_cast<unsigned>(ymd.day()), 2);
  out.push_back('T');
  append_digits(out, tod.hours().count(), 2);
  out.push_back(':');
  append_digits(out, tod.minutes().count(), 2);
  out.push_back(':');
  append_digits(out, tod.seconds().count(), 2);
  out.push_back('.');
  append_digits(out, tod.subseconds().count(), 6);
  out.push_back('Z');
}

void format_line(std::string& out, std::chrono::system_clock::time_point time, Level level,
                 std::string_view target, std::string_view message, const LineStyle& style,
                 unsigned thread_number) {
  const LevelLook& look = kLevels[static_cast<int>(level)];
  if (style.colour) out.append(kDim);
  format_timestamp(out, time);
  if (style.colour) out.append(kReset);
  out.push_back(' ');
  if (style.colour) out.append(look.colour);
  out.append(look.text);
  if (style.colour) out.append(kReset);
  out.push_back(' ');
  if (style.thread_id) {
    out.append("ThreadId(");
    append_digits(out, thread_number, 2);
    out.append(") ");
  }
  if (style.colour) out.append(kDim);
  out.append(target);
  out.push_back(':');
  if (style.colour) out.append(kReset);
  out.push_back(' ');
  out.append(message);
  out.push_back('\n');
}

unsigned current_thread_number() noexcept {
  thread_local const unsigned number = g_next_thread_number.fetch_add(1, std::memory_order_relaxed);
  return number;
}

}  // namespace vellgard::platform::log
