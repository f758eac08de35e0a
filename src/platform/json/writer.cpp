#include "platform/json/writer.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vellgard::platform::json {
namespace {

// For each byte, the text written for it (a byte that needs no escape is
// itself), padded to eight bytes so that it is copied with one fixed-size
// store whatever its length, and that text's length.
struct EscapeTable {
  char text[256][8];
  std::uint8_t length[256];
};

constexpr EscapeTable kEscapes = [] {
  constexpr char hex[] = "0123456789abcdef";
  EscapeTable t{};
  for (int c = 0; c < 256; ++c) {
    t.text[c][0] = static_cast<char>(c);
    t.length[c] = 1;
  }
  for (int c = 0; c < 0x20; ++c) {
    const char u[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
    for (int k = 0; k < 6; ++k) t.text[c][k] = u[k];
    t.length[c] = 6;
  }
  const auto shorthand = [&t](unsigned char c, char letter) {
    t.text[c][0] = '\\';
    t.text[c][1] = letter;
    t.length[c] = 2;
  };
  shorthand('\b', 'b');
  shorthand('\t', 't');
  shorthand('\n', 'n');
  shorthand('\f', 'f');
  shorthand('\r', 'r');
  shorthand('"', '"');
  shorthand('\\', '\\');
  return t;
}();

constexpr std::size_t kLongestEscape = 6;
// Bytes that a store may write beyond the text it stands for.
constexpr std::size_t kStoreSlack = 16;

// Writes n bytes through the table, without branches, so that a stretch
// dense with escapes costs no mispredictions. o needs room for
// n * kLongestEscape + 8 bytes.
inline void escape_bytes(const char* p, std::size_t n, char*& o) {
  for (std::size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    std::memcpy(o, kEscapes.text[c], 8);
    o += kEscapes.length[c];
  }
}

#if defined(__SSE2__)
// Bit i set when byte i of v needs an escape: '"', '\\' or below 0x20.
inline unsigned escape_mask(__m128i v) {
  const __m128i control_max = _mm_set1_epi8(0x1F);
  const __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')),
                                                    _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
                                       _mm_cmpeq_epi8(_mm_max_epu8(v, control_max), control_max));
  return static_cast<unsigned>(_mm_movemask_epi8(special));
}
#endif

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

// The shortest round-trip form of a float that is some integer m below 2^24
// over 10^k with k at most 10 (the sampling values of requests: 0.2, 0.95,
// 1.0), found without the general digit generation: for each k from 0 up,
// the multiples of 10^-k on either side of the value are tried, and the
// first that reads back as the value (exactly tested: m and 10^k are exact
// floats, so m / 10^k is the correctly rounded reading) is the one with the
// fewest digits. Only forms in fixed notation are written here; false, with
// nothing written, for every other value.
bool append_short_f32(std::string& out, float v) {
  static constexpr float kPowersF[] = {1e0f, 1e1f, 1e2f, 1e3f, 1e4f, 1e5f, 1e6f, 1e7f, 1e8f, 1e9f, 1e10f};
  static constexpr double kPowersD[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10};
  constexpr std::int64_t kExactLimit = std::int64_t{1} << 24;
  const float a = std::fabs(v);
  const double d = a;
  for (int k = 0; k <= 10; ++k) {
    const double scaled = d * kPowersD[k];
    if (scaled >= static_cast<double>(kExactLimit)) return false;
    const auto below = static_cast<std::int64_t>(scaled);
    // The nearer neighbour first, the even one at a tie: of two that read
    // back, it is the one the shortest form takes. The product is exact (a
    // float's 24 bits times 5^k fit a double), so a tie is seen as one.
    const double fraction = scaled - static_cast<double>(below);
    const bool up_first = fraction > 0.5 || (fraction == 0.5 && (below & 1) != 0);
    const std::int64_t nearer = up_first ? below + 1 : below;
    if (nearer >= kExactLimit) return false;
    std::int64_t m = -1;
    for (const std::int64_t candidate : {nearer, up_first ? below : below + 1}) {
      if (candidate > 0 && candidate < kExactLimit && static_cast<float>(candidate) / kPowersF[k] == a) {
        m = candidate;
        break;
      }
    }
    if (m < 0) continue;
    char digits[16];
    const int n = static_cast<int>(std::to_chars(digits, digits + sizeof digits, m).ptr - digits);
    const int exp = n - 1 - k;  // of d.ddd x 10^exp
    if (exp < -6 || exp > 12) return false;
    char buf[40];
    char* o = buf;
    if (v < 0) *o++ = '-';
    if (k == 0) {
      std::memcpy(o, digits, static_cast<std::size_t>(n));
      o += n;
      *o++ = '.';
      *o++ = '0';
    } else if (n > k) {
      std::memcpy(o, digits, static_cast<std::size_t>(n - k));
      o += n - k;
      *o++ = '.';
      std::memcpy(o, digits + n - k, static_cast<std::size_t>(k));
      o += k;
    } else {
      *o++ = '0';
      *o++ = '.';
      for (int z = 0; z < k - n; ++z) *o++ = '0';
      std::memcpy(o, digits, static_cast<std::size_t>(n));
      o += n;
    }
    out.append(buf, o);
    return true;
  }
  return false;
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
  // The text is written through a raw pointer into a buffer whose size runs
  // ahead of what has been written. Invariant between blocks: the room left
  // holds the rest of the input copied as is, the closing quote and
  // kStoreSlack bytes, so that a block without escapes (stored whole, 16
  // bytes) needs no check; a block with escapes, which writes more than it
  // reads, first makes room for its worst case.
  const char* p = s.data();
  const char* const end = p + s.size();
  const std::size_t start = out.size();
  out.resize(start + s.size() + 2 + kStoreSlack);
  char* o = out.data() + start;
  char* limit = out.data() + out.size();
  const auto make_room = [&](std::size_t block) {
    const std::size_t room_needed = static_cast<std::size_t>(end - p) + block * (kLongestEscape - 1) + 8 + 1 + kStoreSlack;
    if (static_cast<std::size_t>(limit - o) >= room_needed) return;
    const std::size_t written = static_cast<std::size_t>(o - out.data());
    const std::size_t need = written + room_needed;
    out.resize(need + (need - start) / 2);
    o = out.data() + written;
    limit = out.data() + out.size();
  };
  *o++ = '"';
#if defined(__SSE2__)
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    if (escape_mask(v) == 0) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o), v);
      p += 16;
      o += 16;
      continue;
    }
    make_room(16);
    escape_bytes(p, 16, o);
    p += 16;
  }
#endif
  // A tail without escapes is copied as is: the room left holds it. Making
  // room for the worst case of every tail would regrow a buffer sized for
  // the whole text, once per long text.
  const auto rest = static_cast<std::size_t>(end - p);
  bool plain = true;
  for (std::size_t i = 0; i < rest; ++i) plain &= kEscapes.length[static_cast<unsigned char>(p[i])] == 1;
  if (plain) {
    std::memcpy(o, p, rest);
    o += rest;
  } else {
    make_room(rest);
    escape_bytes(p, rest, o);
  }
  *o++ = '"';
  out.resize(static_cast<std::size_t>(o - out.data()));
}

void append_u64(std::string& out, std::uint64_t v) {
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

void append_i64(std::string& out, std::int64_t v) {
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

void append_f32(std::string& out, float v) {
  if (std::isfinite(v) && v != 0 && append_short_f32(out, v)) return;
  append_float(out, v, -6, 12);
}
void append_f64(std::string& out, double v) { append_float(out, v, -5, 15); }

void write(std::string& out, const Value& v) { write_value(out, v); }

std::string to_string(const Value& v) {
  std::string out;
  write_value(out, v);
  return out;
}

}  // namespace vellgard::platform::json
