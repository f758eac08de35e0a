#include "platform/log/line.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>

namespace vellgard::platform::log {
namespace {

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";

// Writes `value` in decimal, with leading zeros to at least `width` digits
// (a negative value as 0), and returns the end.
char* write_digits(char* p, long long value, int width) {
  char buf[24];
  int n = 0;
  unsigned long long v = value < 0 ? 0ULL : static_cast<unsigned long long>(value);
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  for (int i = n; i < width; ++i) *p++ = '0';
  while (n > 0) *p++ = buf[--n];
  return p;
}

char* write_text(char* p, std::string_view text) {
  std::memcpy(p, text.data(), text.size());
  return p + text.size();
}

// The longest timestamp: a year of up to eleven digits (the range of the
// clock), then "-MM-DDTHH:MM:SS.ffffffZ".
constexpr std::size_t kTimestampMax = 11 + 23;

// Writes the RFC 3339 form of `time` and returns the end.
char* write_timestamp(char* p, std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto micros = time_point_cast<microseconds>(time);
  const auto second = floor<seconds>(micros);
  // Everything up to the seconds changes once a second, and working out a
  // calendar date costs far more than the rest of a line: each thread keeps
  // that text for the second it last wrote and reuses it.
  struct Cached {
    sys_seconds second;
    bool valid = false;
    std::size_t size = 0;
    char text[kTimestampMax];  // "YYYY-MM-DDTHH:MM:SS."
  };
  thread_local Cached cached;
  if (!cached.valid || cached.second != second) {
    const auto day = floor<days>(second);
    const year_month_day ymd{day};
    const hh_mm_ss<seconds> tod{second - day};
    char* t = cached.text;
    t = write_digits(t, static_cast<int>(ymd.year()), 4);
    *t++ = '-';
    t = write_digits(t, static_cast<unsigned>(ymd.month()), 2);
    *t++ = '-';
    t = write_digits(t, static_cast<unsigned>(ymd.day()), 2);
    *t++ = 'T';
    t = write_digits(t, tod.hours().count(), 2);
    *t++ = ':';
    t = write_digits(t, tod.minutes().count(), 2);
    *t++ = ':';
    t = write_digits(t, tod.seconds().count(), 2);
    *t++ = '.';
    cached.size = static_cast<std::size_t>(t - cached.text);
    cached.second = second;
    cached.valid = true;
  }
  p = write_text(p, std::string_view(cached.text, cached.size));
  // Six digits, always: the part of a second is below 1'000'000.
  auto fraction = static_cast<unsigned>((micros - second).count());
  for (int i = 5; i >= 0; --i) {
    p[i] = static_cast<char>('0' + fraction % 10);
    fraction /= 10;
  }
  p += 6;
  *p++ = 'Z';
  return p;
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

// The first position from `i` on whose byte may start a control character,
// or the size. Messages are almost always free of them, so eight bytes are
// tested at a time (a word with a byte below 0x20, DEL or 0xC2 is then
// looked at byte by byte; tab is below 0x20, so a word with one is too).
std::size_t next_maybe_control(std::string_view s, std::size_t i) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  const auto has_zero = [](std::uint64_t v) { return ((v - kOnes) & ~v & kHigh) != 0; };
  while (i < s.size()) {
    if (i + 8 <= s.size()) {
      std::uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      const bool below_space = ((w - kOnes * 0x20) & ~w & kHigh) != 0;
      if (!below_space && !has_zero(w ^ (kOnes * 0x7f)) && !has_zero(w ^ (kOnes * 0xc2))) {
        i += 8;
        continue;
      }
    }
    for (const std::size_t end = std::min(i + 8, s.size()); i < end; ++i) {
      if (may_be_control(static_cast<unsigned char>(s[i]))) return i;
    }
  }
  return s.size();
}

// Appends the message with every control character but tab written as an
// escape, so that whatever a message carries from outside (a model name, a
// header value, a service's text) it stays one line and sends no terminal
// codes: line feed and carriage return as \n and \r, other C0 characters
// and DEL as \xHH, C1 characters as \u{HH}. Printable text, UTF-8 or not,
// is kept as it is. A message without such bytes is appended in one piece.
void append_message(std::string& out, std::string_view message) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t done = 0;
  for (std::size_t i = next_maybe_control(message, 0); i < message.size(); i = next_maybe_control(message, i + 1)) {
    const auto b = static_cast<unsigned char>(message[i]);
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
  char buf[kTimestampMax];
  out.append(buf, static_cast<std::size_t>(write_timestamp(buf, time) - buf));
}

void format_line(std::string& out, std::chrono::system_clock::time_point time, Level level,
                 std::string_view target, std::string_view message, const LineStyle& style,
                 unsigned thread_number) {
  const LevelLook& look = kLevels[static_cast<int>(level)];
  // Everything before the target is put together here and appended at once.
  char head[64 + kTimestampMax];
  char* p = head;
  if (style.colour) p = write_text(p, kDim);
  p = write_timestamp(p, time);
  if (style.colour) p = write_text(p, kReset);
  *p++ = ' ';
  if (style.colour) p = write_text(p, look.colour);
  p = write_text(p, look.text);
  if (style.colour) p = write_text(p, kReset);
  *p++ = ' ';
  if (style.thread_id) {
    p = write_text(p, "ThreadId(");
    p = write_digits(p, thread_number, 2);
    p = write_text(p, ") ");
  }
  if (style.colour) p = write_text(p, kDim);
  out.reserve(out.size() + static_cast<std::size_t>(p - head) + target.size() + message.size() + 8);
  out.append(head, static_cast<std::size_t>(p - head));
  out.append(target);
  out.append(style.colour ? ":\x1b[0m " : ": ");
  append_message(out, message);
  out.push_back('\n');
}

unsigned current_thread_number() noexcept {
  thread_local const unsigned number = g_next_thread_number.fetch_add(1, std::memory_order_relaxed);
  return number;
}

}  // namespace vellgard::platform::log
