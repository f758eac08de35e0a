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

// Bytes that may start a control character: C0 (but tab), DEL, and the lead
// byte of the UTF-8 form of C1 (U+0080 to U+009F).
bool may_be_control(unsigned char b) { return (b < 0x20 && b != '\t') || b == 0x7f || b == 0xc2; }

// Appends the message with every control character but tab written as an
// escape, so that whatever a message carries from outside (a model name, a
// header value, a service's text) it stays one line and sends no terminal
// codes: line feed and carriage return as \n and \r, other C0 characters
// and DEL as \xHH, C1 characters as \u{HH}. Printable text, UTF-8 or not,
// is kept as it is. A message without such bytes is appended in one piece.
void append_message(std::string& out, std::string_view message) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t done = 0;
  for (std::size_t i = 0; i < message.size(); ++i) {
    const auto b = static_cast<unsigned char>(message[i]);
    if (!may_be_control(b)) continue;
    std::size_t width = 1;
    if (b == 0xc2) {
      if (i + 1 == message.size()) break;
      const auto next = static_cast<unsigned char>(message[i + 1]);
      if (next < 0x80 || next > 0x9f) continue;
      width = 2;
    }
    out.append(message.data() + done, i - done);
    if (b == '\n') {
      out.append("\\n");
    } else if (b == '\r') {
      out.append("\\r");
    } else {
      const auto c = width == 2 ? static_cast<unsigned char>(message[i + 1]) : b;
      out.append(width == 2 ? "\\u{" : "\\x");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
      if (width == 2) out.push_back('}');
    }
    i += width - 1;
    done = i + 1;
  }
  out.append(message.data() + done, message.size() - done);
}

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
  append_message(out, message);
  out.push_back('\n');
}

unsigned current_thread_number() noexcept {
  thread_local const unsigned number = g_next_thread_number.fetch_add(1, std::memory_order_relaxed);
  return number;
}

}  // namespace vellgard::platform::log
