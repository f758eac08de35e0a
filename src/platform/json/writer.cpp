#include "platform/json/writer.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <type_traits>

namespace vellgard::platform::json {
namespace {

// 0: copied as is; otherwise the letter of the short escape, or 'u'.
constexpr std::array<char, 256> kEscape = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}();

constexpr char kHex[] = "0123456789abcdef";

// Whether any of the eight bytes at p is below 0x20, '"' or '\\'. Bytes of
// 0x80 and above never match.
inline bool word_needs_escape(const char* p) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  const std::uint64_t quote = w ^ (kOnes * '"');
  const std::uint64_t backslash = w ^ (kOnes * '\\');
  const std::uint64_t hits = (w - kOnes * 0x20) | (quote - kOnes) | (backslash - kOnes);
  return (hits & ~w & kHigh) != 0;
}

template <class F>
void append_float(std::string& out, F v, int min_exp, int max_exp) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  if (v == 0) {
    out += std::signbit(v) ? "-0.0" : "0.0";
    return;
  }
  // Shortest round-trip digits in scientific form: "-d.ddde+XX".
  char sci[40];
  const auto res = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  const char* p = sci;
  const char* end = res.ptr;
  char digits[24];
  int n = 0;
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  while (p != end && *p != 'e') {
    if (*p != '.') digits[n++] = *p;
    ++p;
  }
  int exp = 0;
  if (p != end) std::from_chars(p[1] == '+' ? p + 2 : p + 1, end, exp);

  char buf[64];
  char* o = buf;
  if (exp >= min_exp && exp <= max_exp) {
    if (exp < 0) {
      *o++ = '0';
      *o++ = '.';
      for (int z = 0; z < -exp - 1; ++z) *o++ = '0';
      std::memcpy(o, digits, n);
      o += n;
    } else {
      const int int_digits = exp + 1;
      if (n <= int_digits) {
        std::memcpy(o, digits, n);
        o += n;
        for (int z = n; z < int_digits; ++z) *o++ = '0';
        *o++ = '.';
        *o++ = '0';
      } else {
        std::memcpy(o, digits, int_digits);
        o += int_digits;
        *o++ = '.';
        std::memcpy(o, digits + int_digits, n - int_digits);
        o += n - int_digits;
      }
    }
  } else {
    *o++ = digits[0];
    if (n > 1) {
      *o++ = '.';
      std::memcpy(o, digits + 1, n - 1);
      o += n - 1;
    }
    *o++ = 'e';
    *o++ = exp < 0 ? '-' : '+';
    o = std::to_chars(o, buf + sizeof buf, exp < 0 ? -exp : exp).ptr;
  }
  out.append(buf, o);
}

void write_value(std::string& out, const Value& v);

void write_array(std::string& out, const Array& a) {
  out.push_back('[');
  bool first = true;
  for (const auto& e : a) {
    if (!first) out.push_back(',');
    first = false;
    write_value(out, e);
  }
  out.push_back(']');
}

void write_object(std::string& out, const Object& o) {
  out.push_back('{');
  bool first = true;
  for (const auto& [k, e] : o) {
    if (!first) out.push_back(',');
    first = false;
    append_string(out, k);
    out.push_back(':');
    write_value(out, e);
  }
  out.push_back('}');
}

void write_value(std::string& out, const Value& v) {
  std::visit(
      [&out](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, bool>) {
          append_bool(out, x);
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
          append_u64(out, x);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          append_i64(out, x);
        } else if constexpr (std::is_same_v<T, double>) {
          append_f64(out, x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          append_string(out, x);
        } else if constexpr (std::is_same_v<T, Array>) {
          write_array(out, x);
        } else {
          write_object(out, x);
        }
      },
      v.storage());
}

}  // namespace

void append_string(std::string& out, std::string_view s) {
  out.push_back('"');
  const char* p = s.data();
  const char* const end = p + s.size();
  while (p != end) {
    // Copy the longest run that needs no escape in one go.
    const char* run = p;
    while (end - run >= 8 && !word_needs_escape(run)) run += 8;
    while (run != end && kEscape[static_cast<unsigned char>(*run)] == 0) ++run;
    out.append(p, run);
    if (run == end) break;
    const auto c = static_cast<unsigned char>(*run);
    const char e = kEscape[c];
    if (e == 'u') {
      const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(esc, 6);
    } else {
      const char esc[2] = {'\\', e};
      out.append(esc, 2);
    }
    p = run + 1;
  }
  out.push_back('"');
}

void append_u64(std::string& out, std::uint64_t v) {
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

void append_i64(std::string& out, std::int64_t v) {
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

void append_f32(std::string& out, float v) { append_float(out, v, -6, 12); }
void append_f64(std::string& out, double v) { append_float(out, v, -5, 15); }

void write(std::string& out, const Value& v) { write_value(out, v); }

std::string to_string(const Value& v) {
  std::string out;
  write_value(out, v);
  return out;
}

}  // namespace vellgard::platform::json
