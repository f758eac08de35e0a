/*
 * Reads JSON from a borrowed text without copying it: literals, numbers, strings and containers
 * are checked byte by byte, strings are scanned sixteen or eight bytes at a time and validated as
 * UTF-8, and a path of index and key segments follows the reader so that a failure can name where
 * it arose. Every reading method returns false on failure after make_error has stored the first
 * failure, with its line and column, in error_. read_value builds a Value tree, check_value only
 * validates, skip_value checks structure with its own bracket stack, and parse ties read_value to
 * a final check that only the end follows.
 */
#include "platform/json/reader.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

#include "platform/text/text.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vellgard::platform::json {
namespace {

// kOnes times a byte repeats that byte in all eight lanes of a word; kHigh picks each lane's top
// bit.
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHigh = 0x8080808080808080ULL;

// memcpy lets the eight bytes start at any address.
inline std::uint64_t load8(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// High bit set in each byte of w that is zero. Only the lowest flagged byte
// is exact (a borrow can flag bytes above it), which is all the scanner
// uses.
inline std::uint64_t zero_bytes(std::uint64_t w) { return (w - kOnes) & ~w & kHigh; }

// High bit set for bytes that end a plain run inside a string: '"', '\\' and
// the control bytes below 0x20.
inline std::uint64_t special_bytes(std::uint64_t w) {
  // Xor turns each byte equal to the searched byte into zero, which zero_bytes then flags.
  const std::uint64_t quote = zero_bytes(w ^ (kOnes * '"'));
  const std::uint64_t backslash = zero_bytes(w ^ (kOnes * '\\'));
  // A byte below 0x20 borrows when 0x20 is taken from it and so gains its top bit: 0x1F becomes
  // 0xFF, while 0x41 becomes 0x21. Masking with ~w drops bytes of 0x80 and above.
  const std::uint64_t control = (w - kOnes * 0x20) & ~w & kHigh;
  return quote | backslash | control;
}

// The byte-at-a-time form of special_bytes, used for the last bytes of a run.
inline bool is_special(unsigned char c) { return c == '"' || c == '\\' || c < 0x20; }

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// UTF-8 as the Unicode standard defines it: no overlong forms, no encoded
// surrogates, nothing above U+10FFFF. ASCII runs are checked eight bytes at a
// time.
bool valid_utf8(const char* s, std::size_t n) {
  const auto* p = reinterpret_cast<const unsigned char*>(s);
  std::size_t i = 0;
  while (i < n) {
    // Skips eight ASCII bytes at once when a whole word remains and none of its bytes has the top
    // bit set.
    if (i + 8 <= n && (load8(s + i) & kHigh) == 0) {
      i += 8;
      continue;
    }
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    // Whether the byte k places further on exists and is a continuation byte (10xxxxxx).
    auto cont = [&](std::size_t k) { return i + k < n && (p[i + k] & 0xC0) == 0x80; };
    // C0 and C1 are refused along with every other lead outside these ranges, because they could
    // only start overlong two-byte forms.
    if (c >= 0xC2 && c <= 0xDF) {
      if (!cont(1)) return false;
      i += 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      if (!cont(1) || !cont(2)) return false;
      const unsigned char c1 = p[i + 1];
      // For example, E0 80 80 would spell U+0000 in three bytes, and ED A0..BF would spell the
      // surrogates U+D800 to U+DFFF.
      if (c == 0xE0 && c1 < 0xA0) return false;   // overlong
      if (c == 0xED && c1 >= 0xA0) return false;  // surrogate
      i += 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      if (!cont(1) || !cont(2) || !cont(3)) return false;
      const unsigned char c1 = p[i + 1];
      if (c == 0xF0 && c1 < 0x90) return false;   // overlong
      // F4 followed by 90 or more would give a code point above U+10FFFF.
      if (c == 0xF4 && c1 >= 0x90) return false;  // above U+10FFFF
      i += 4;
    } else {
      // A stray continuation byte (80 to BF), C0, C1, or F5 to FF.
      return false;
    }
  }
  return true;
}

// Writes a code point as UTF-8; returns the number of bytes (1 to 4).
int encode_utf8(char* dst, std::uint32_t cp) {
  // Callers pass at most U+10FFFF, so four bytes are enough. For example, U+00E9 takes the
  // two-byte branch: 0xC0|3 gives C3 and 0x80|0x29 gives A9.
  if (cp < 0x80) {
    dst[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    dst[0] = static_cast<char>(0xC0 | (cp >> 6));
    dst[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    dst[0] = static_cast<char>(0xE0 | (cp >> 12));
    dst[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    dst[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  dst[0] = static_cast<char>(0xF0 | (cp >> 18));
  dst[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  dst[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  dst[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

// -1 marks a byte that is not a hex digit.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether a number text whose conversion was out of range lies above the
// range (rather than below it): its decimal magnitude is positive.
bool out_of_range_is_large(std::string_view text) {
  // magnitude is the decimal exponent of the first nonzero digit plus one, so it is positive
  // exactly when the value is at least 1. "1e400" gives 1 + 400 = 401, which is large; "1e-400"
  // gives -399 and "0.001e-400" gives -400 - 2 = -402, both small.
  std::size_t i = 0;
  if (i < text.size() && text[i] == '-') ++i;
  std::int64_t int_digits = 0;
  std::int64_t leading_fraction_zeros = 0;
  bool nonzero = false;
  while (i < text.size() && is_digit(text[i])) {
    if (nonzero || text[i] != '0') {
      nonzero = true;
      ++int_digits;
    }
    ++i;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && is_digit(text[i])) {
      if (!nonzero) {
        if (text[i] == '0') {
          ++leading_fraction_zeros;
        } else {
          nonzero = true;
        }
      }
      ++i;
    }
  }
  std::int64_t exp = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) neg = text[i++] == '-';
    while (i < text.size() && is_digit(text[i])) {
      // Digits past a billion are consumed without being added, which keeps exp from overflowing
      // while its size stays far beyond any digit count.
      if (exp < 1'000'000'000) exp = exp * 10 + (text[i] - '0');
      ++i;
    }
    if (neg) exp = -exp;
  }
  // When all digits are zero the value is zero, which is never above the range.
  if (!nonzero) return false;
  const std::int64_t magnitude = int_digits > 0 ? int_digits + exp : exp - leading_fraction_zeros;
  return magnitude > 0;
}

// The powers of ten that a float holds exactly.
constexpr float kExactPowersOfTen[] = {1e0f, 1e1f, 1e2f, 1e3f, 1e4f, 1e5f, 1e6f, 1e7f, 1e8f, 1e9f, 1e10f};

// A number text without exponent whose digits, leading zeros left out, make
// an integer m below 2^24 and that has at most ten digits after the point
// (the sampling values of requests: 0.7, 0.95, 1.0): m and 10^k are then
// exact floats, so the one rounding of m / 10^k is the correctly rounded
// value, the one from_chars gives. False for every other text.
bool short_decimal_to_f32(std::string_view text, float& out) {
  // 2^24 bounds the integers that a float's 24-bit significand holds exactly.
  constexpr std::uint32_t kExactLimit = std::uint32_t{1} << 24;
  // front() needs a non-empty text, which every number read by scan_number has.
  std::size_t i = text.front() == '-' ? 1 : 0;
  std::uint32_t m = 0;
  int fraction_digits = -1;  // -1 until the point
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '.') {
      fraction_digits = 0;
      continue;
    }
    // Any other byte, such as an 'e', an 'E' or an exponent sign, leaves the text to from_chars.
    if (!is_digit(c)) return false;  // an exponent
    m = m * 10 + static_cast<std::uint32_t>(c - '0');
    if (m >= kExactLimit) return false;
    // More than ten fraction digits would run past the table of exact powers.
    if (fraction_digits >= 0 && ++fraction_digits > 10) return false;
  }
  // For "0.95", m = 95 with two fraction digits, so 95 / 100 is rounded once, to the float nearest
  // 0.95.
  const float magnitude = static_cast<float>(m) / kExactPowersOfTen[fraction_digits < 0 ? 0 : fraction_digits];
  out = text.front() == '-' ? -magnitude : magnitude;
  return true;
}

}  // namespace

// The message texts that Error::display prints for each syntax failure.
std::string_view syntax_message(SyntaxCode code) {
  switch (code) {
    case SyntaxCode::EofList: return "EOF while parsing a list";
    case SyntaxCode::EofObject: return "EOF while parsing an object";
    case SyntaxCode::EofString: return "EOF while parsing a string";
    case SyntaxCode::EofValue: return "EOF while parsing a value";
    case SyntaxCode::ExpectedColon: return "expected `:`";
    case SyntaxCode::ExpectedListCommaOrEnd: return "expected `,` or `]`";
    case SyntaxCode::ExpectedObjectCommaOrEnd: return "expected `,` or `}`";
    case SyntaxCode::ExpectedIdent: return "expected ident";
    case SyntaxCode::ExpectedValue: return "expected value";
    case SyntaxCode::InvalidEscape: return "invalid escape";
    case SyntaxCode::InvalidNumber: return "invalid number";
    case SyntaxCode::NumberOutOfRange: return "number out of range";
    case SyntaxCode::InvalidUnicodeCodePoint: return "invalid unicode code point";
    case SyntaxCode::ControlCharacter: return "control character (\\u0000-\\u001F) found while parsing a string";
    case SyntaxCode::KeyMustBeAString: return "key must be a string";
    case SyntaxCode::LoneLeadingSurrogate: return "lone leading surrogate in hex escape";
    case SyntaxCode::UnexpectedEndOfHexEscape: return "unexpected end of hex escape";
    case SyntaxCode::TrailingComma: return "trailing comma";
    case SyntaxCode::TrailingCharacters: return "trailing characters";
    case SyntaxCode::RecursionLimitExceeded: return "recursion limit exceeded";
  }
  // Reached only by a value outside the enumerators.
  return "invalid JSON";
}

// Formats a double with the shortest digits that read back to it, in fixed form when its decimal
// exponent kk lies in -4..16 and in scientific form otherwise.
std::string format_float(double d) {
  // The sign of zero is kept, so negative zero prints "-0.0".
  if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";
  if (!std::isfinite(d)) return std::isnan(d) ? "NaN" : (d < 0 ? "-inf" : "inf");
  // Shortest digits in scientific form: [-]d[.ddd]e[+-]XX
  char buf[64];
  // 64 bytes hold any double in scientific form.
  const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exp10 = 0;
  // from_chars takes no leading '+', so it is stepped over; a '-' is kept.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp10);
  const int len = static_cast<int>(digits.size());
  const int kk = exp10 + 1;  // 10^(kk-1) <= |d| < 10^kk
  const int k = kk - len;    // d = digits x 10^k
  // For 1500, digits is "15", kk = 4 and k = 2, which gives "1500.0".
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    // For 1e20, kk = 21 is above 16, which gives "1e20"; 1e-6 has kk = -5 and gives "1e-6".
    out.push_back(digits[0]);
    if (len > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out += std::to_string(kk - 1);
  }
  return out;
}

// Names a number for type-mismatch messages, such as integer `5` or floating point `0.5`.
std::string describe(const Number& n) {
  switch (n.kind) {
    case Number::Kind::U64: return fmt::format("integer `{}`", n.u);
    case Number::Kind::I64: return fmt::format("integer `{}`", n.i);
    case Number::Kind::F64: break;
  }
  return fmt::format("floating point `{}`", format_float(n.f));
}

std::string describe_string(std::string_view s) {
  std::string out = "string ";
  text::append_debug_quote(out, s);
  return out;
}

// Converts an F64 number from its text, so a number read by read_number_text, whose double may
// have been left at 0, still converts correctly.
float to_f32(const Number& n) {
  switch (n.kind) {
    case Number::Kind::U64: return static_cast<float>(n.u);
    case Number::Kind::I64: return static_cast<float>(n.i);
    case Number::Kind::F64: break;
  }
  // The exact fast path of short_decimal_to_f32 comes first; from_chars handles every other text.
  if (float fast = 0; short_decimal_to_f32(n.text, fast)) return fast;
  float f = 0;
  const char* b = n.text.data();
  const char* e = b + n.text.size();
  const auto res = std::from_chars(b, e, f);
  // Out of range for a float: "1e39" becomes infinity and "1e-50" becomes zero, each with the
  // text's sign.
  if (res.ec == std::errc::result_out_of_range) {
    const bool neg = !n.text.empty() && n.text.front() == '-';
    if (out_of_range_is_large(n.text)) return neg ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
    return neg ? -0.0f : 0.0f;
  }
  // Any other failure falls back to the stored double.
  if (res.ec != std::errc()) return static_cast<float>(n.f);
  return f;
}

// ---------------------------------------------------------------------------

Reader::Reader(std::string_view input) : in_(input.data()), end_(input.size()) {}

// Rewinds to a Checkpoint: position, path and depth go back, and any recorded failure is dropped
// so that another reading can be tried from there.
void Reader::restore(const Checkpoint& c) {
  pos_ = c.pos;
  while (path_size_ > c.path_size) pop_path();
  remaining_depth_ = c.remaining_depth;
  failed_ = false;
  error_ = Error{};
}

// Index segments print as "[i]" with no separator, while keys and "?" are joined by dots, as in
// "messages[2].tool_calls". A Key segment is an offset and a length into the input; an OwnedKey
// segment is an index into owned_keys_.
std::string Reader::path_string(bool& unknown_only) const {
  std::string out;
  // unknown_only starts true only for a non-empty path, and any Index or key segment clears it.
  unknown_only = path_size_ != 0;
  bool first = true;
  // path_size_ may exceed kPathCapacity; only the stored segments are printed.
  for (std::size_t i = 0; i < path_size_ && i < kPathCapacity; ++i) {
    const Segment& s = path_[i];
    switch (s.kind) {
      case Segment::Kind::Index:
        unknown_only = false;
        fmt::format_to(std::back_inserter(out), "[{}]", s.index);
        break;
      case Segment::Kind::Key:
      case Segment::Kind::OwnedKey:
        unknown_only = false;
        if (!first) out.push_back('.');
        out.append(s.kind == Segment::Kind::Key ? std::string_view(in_ + s.index, s.length)
                                                : std::string_view(owned_keys_[s.index]));
        break;
      case Segment::Kind::Unknown:
        if (!first) out.push_back('.');
        out.push_back('?');
        break;
    }
    first = false;
  }
  return out;
}

bool Reader::make_error(Error::Category cat, std::string message, std::size_t index) {
  // The first failure wins, and later calls leave error_ as it is. Returning false lets callers
  // write return fail(...).
  if (failed_) return false;
  failed_ = true;
  error_.category = cat;
  error_.message = std::move(message);
  bool unknown_only = false;
  error_.path = path_string(unknown_only);
  error_.path_unknown_only = unknown_only;
  // The position is that of the byte the reader stands at (line from 1,
  // column from 1 counting bytes). At the end of the input, or on a line
  // feed, it is the byte before, so a position never falls on a line that
  // holds nothing of the value.
  if (end_ == 0) {
    // An empty input has no byte to point at.
    error_.line = 1;
    error_.column = 0;
    return false;
  }
  if (index >= end_) index = end_ - 1;
  if (in_[index] == '\n' && index > 0) --index;
  const std::string_view before(in_, index);
  const std::size_t nl = before.rfind('\n');
  const std::size_t line_start = nl == std::string_view::npos ? 0 : nl + 1;
  std::size_t lines = 1;
  // Counts the line feeds before the line's start, so lines starts from 1.
  for (std::size_t i = 0; i < line_start; ++i) lines += in_[i] == '\n';
  error_.line = lines;
  error_.column = index - line_start + 1;
  return false;
}

bool Reader::fail(SyntaxCode code) {
  // fail points at the byte not yet read; fail_here points at the byte just consumed.
  return make_error(Error::Category::Syntax, std::string(syntax_message(code)), pos_);
}

bool Reader::fail_here(SyntaxCode code) {
  return make_error(Error::Category::Syntax, std::string(syntax_message(code)), pos_ == 0 ? 0 : pos_ - 1);
}

bool Reader::fail_data(std::string message) {
  return make_error(Error::Category::Data, std::move(message), pos_);
}

// Reads the offending value so that the message can name it, as in "invalid type: null, expected
// <expected>". A scalar is consumed first, so the position lies after it, while a bracket is not
// consumed. A malformed value fails with its own syntax error instead.
bool Reader::fail_invalid_type(std::string_view expected) {
  std::string found;
  switch (peek()) {
    case -1: return fail(SyntaxCode::EofValue);
    case 'n':
      bump();
      if (!read_ident("ull")) return false;
      found = "null";
      break;
    case 't':
      bump();
      if (!read_ident("rue")) return false;
      found = "boolean `true`";
      break;
    case 'f':
      bump();
      if (!read_ident("alse")) return false;
      found = "boolean `false`";
      break;
    case '"': {
      std::string_view s;
      if (!read_string_view(s)) return false;
      found = describe_string(s);
      break;
    }
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    default: {
      const int c = peek();
      if (c == '-' || is_digit(static_cast<char>(c))) {
        Number n;
        if (!read_number(n)) return false;
        found = describe(n);
        break;
      }
      return fail(SyntaxCode::ExpectedValue);
    }
  }
  return fail_data(fmt::format("invalid type: {}, expected {}", found, expected));
}

// A copy in owned_keys_ keeps the segment's text when the key is not a slice of the input. Past
// kPathCapacity, only an Unknown placeholder is pushed and no copy is kept.
void Reader::push_owned_key(std::string_view key) {
  if (path_size_ < kPathCapacity) {
    owned_keys_.emplace_back(key);
    push_segment({Segment::Kind::OwnedKey, owned_keys_.size() - 1, 0});
  } else {
    push_segment({Segment::Kind::Unknown, 0, 0});
  }
}

// ---- strings ---------------------------------------------------------------

// Advances pos_ to the next '"', '\\' or control byte (or the end), and
// returns whether the bytes passed over hold any non-ASCII byte.
[[gnu::always_inline]] inline bool Reader::find_run_end() {
  bool high = false;
#if defined(__SSE2__)
  // Sixteen bytes per step where SSE2 is present; the word loop and the byte loop then handle what
  // remains, or everything when SSE2 is absent.
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control_max = _mm_set1_epi8(0x1F);
  while (pos_ + 16 <= end_) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in_ + pos_));
    const __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                         _mm_cmpeq_epi8(_mm_max_epu8(v, control_max), control_max));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(special));
    // The top bit of each byte, which is set for a non-ASCII byte.
    const unsigned top = static_cast<unsigned>(_mm_movemask_epi8(v));
    if (mask == 0) {
      high |= top != 0;
      pos_ += 16;
      continue;
    }
    // The index of the first special byte; only the high bits of the bytes before it count.
    const unsigned skip = static_cast<unsigned>(__builtin_ctz(mask));
    high |= (top & ((1u << skip) - 1)) != 0;
    pos_ += skip;
    return high;
  }
#endif
  while (pos_ + 8 <= end_) {
    const std::uint64_t w = load8(in_ + pos_);
    const std::uint64_t m = special_bytes(w);
    if (m == 0) {
      high |= (w & kHigh) != 0;
      pos_ += 8;
      continue;
    }
    // The bit index divided by eight gives the byte index of the first flagged byte, the only flag
    // that is exact.
    const unsigned skip = static_cast<unsigned>(__builtin_ctzll(m)) / 8;
    // Only the bytes before the special one count toward high.
    if (skip != 0) high |= (w & kHigh & ((std::uint64_t{1} << (8 * skip)) - 1)) != 0;
    pos_ += skip;
    return high;
  }
  // Fewer than eight bytes are left.
  while (pos_ < end_ && !is_special(static_cast<unsigned char>(in_[pos_]))) {
    high |= (static_cast<unsigned char>(in_[pos_]) & 0x80) != 0;
    ++pos_;
  }
  return high;
}

bool Reader::scan_string(std::string* out, std::string_view* result) {
  // pos_ is just after the opening quote. Each plain run between escapes is
  // checked for UTF-8 on its own: escapes always produce whole sequences, so
  // this is the same as checking the whole text. A bad code point is
  // reported once the string has ended, after any escape or control-byte
  // failure in it.
  //
  // With escapes, *out is used as a buffer whose size runs ahead of the
  // written length `len`, so that each escape costs one bounds test.
  std::size_t start = pos_;
  // The number of bytes already written to *out; out->size() can be larger.
  std::size_t len = 0;
  bool escaped = false;
  bool bad_utf8 = false;
  // Growing to at least double the size keeps the cost of many escapes amortised constant.
  auto ensure = [&](std::size_t need) {
    if (out->size() < need) out->resize(std::max(need, out->size() * 2));
  };
  for (;;) {
    const bool high = find_run_end();
    // The input ends inside the string; pos_ is clamped so that the failure points at the last
    // byte.
    if (pos_ >= end_) {
      pos_ = end_;
      return fail_here(SyntaxCode::EofString);
    }
    const std::string_view run(in_ + start, pos_ - start);
    // A run without high bytes is ASCII and needs no check; once bad_utf8 is set, later runs are
    // not checked.
    if (high && !bad_utf8 && !valid_utf8(run.data(), run.size())) bad_utf8 = true;
    const char c = in_[pos_];
    if (c == '"') {
      ++pos_;
      if (bad_utf8) return fail_here(SyntaxCode::InvalidUnicodeCodePoint);
      // With no escape, the result is a slice of the input and nothing is copied.
      if (!escaped) {
        *result = run;
      } else if (out != nullptr) {
        ensure(len + run.size());
        if (!run.empty()) std::memcpy(out->data() + len, run.data(), run.size());
        // Trims the buffer to the written length.
        out->resize(len + run.size());
        *result = *out;
      }
      return true;
    }
    if (c == '\\') {
      // Without a buffer, escapes are decoded into this throwaway space.
      char discard[4];
      char* dst = discard;
      if (out != nullptr) {
        // Room for the run plus the four bytes at most that an escape writes.
        ensure(len + run.size() + 4);
        if (!run.empty()) std::memcpy(out->data() + len, run.data(), run.size());
        len += run.size();
        dst = out->data() + len;
      }
      escaped = true;
      ++pos_;
      const int n = parse_escape(dst);
      if (n < 0) return false;
      if (out != nullptr) len += static_cast<std::size_t>(n);
      // The next run starts after the escape.
      start = pos_;
      continue;
    }
    // A control byte; stepping past it lets fail_here point at it.
    ++pos_;
    return fail_here(SyntaxCode::ControlCharacter);
  }
}

// Decodes one escape (after its backslash) into dst, which has room for
// four bytes; returns the number of bytes written, or -1 on failure.
int Reader::parse_escape(char* dst) {
  // The comma operator records the failure and still yields -1.
  if (pos_ >= end_) return fail_here(SyntaxCode::EofString), -1;
  const char c = in_[pos_++];
  switch (c) {
    case '"': *dst = '"'; return 1;
    case '\\': *dst = '\\'; return 1;
    case '/': *dst = '/'; return 1;
    case 'b': *dst = '\b'; return 1;
    case 'f': *dst = '\f'; return 1;
    case 'n': *dst = '\n'; return 1;
    case 'r': *dst = '\r'; return 1;
    case 't': *dst = '\t'; return 1;
    case 'u': return parse_unicode_escape(dst);
    default: return fail_here(SyntaxCode::InvalidEscape), -1;
  }
}

bool Reader::decode_hex(std::uint16_t& out) {
  // With fewer than four bytes left, the failure is reported as an unterminated string at the end.
  if (end_ - pos_ < 4) {
    pos_ = end_;
    return fail_here(SyntaxCode::EofString);
  }
  unsigned v = 0;
  bool ok = true;
  for (int k = 0; k < 4; ++k) {
    const int h = hex_value(in_[pos_ + static_cast<std::size_t>(k)]);
    ok = ok && h >= 0;
    v = (v << 4) | static_cast<unsigned>(h < 0 ? 0 : h);
  }
  // All four bytes are consumed even when one of them is not hex, so the failure points at the
  // fourth.
  pos_ += 4;
  if (!ok) return fail_here(SyntaxCode::InvalidEscape);
  out = static_cast<std::uint16_t>(v);
  return true;
}

int Reader::parse_unicode_escape(char* dst) {
  std::uint16_t n = 0;
  if (!decode_hex(n)) return -1;
  // A trailing surrogate with no leading one before it is refused.
  if (n >= 0xDC00 && n <= 0xDFFF) return fail_here(SyntaxCode::LoneLeadingSurrogate), -1;
  // Not a surrogate, so it takes one to three bytes.
  if (n < 0xD800 || n > 0xDBFF) return encode_utf8(dst, n);
  // A leading surrogate must be followed by the escape of a trailing one.
  if (pos_ >= end_) return fail_here(SyntaxCode::EofString), -1;
  // The byte is consumed so that the failure points at it.
  if (in_[pos_] != '\\') {
    ++pos_;
    return fail_here(SyntaxCode::UnexpectedEndOfHexEscape), -1;
  }
  ++pos_;
  if (pos_ >= end_) return fail_here(SyntaxCode::EofString), -1;
  if (in_[pos_] != 'u') {
    ++pos_;
    return fail_here(SyntaxCode::UnexpectedEndOfHexEscape), -1;
  }
  ++pos_;
  std::uint16_t n2 = 0;
  if (!decode_hex(n2)) return -1;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return fail_here(SyntaxCode::LoneLeadingSurrogate), -1;
  return encode_utf8(dst, ((static_cast<std::uint32_t>(n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
}

bool Reader::read_string(std::string& out) {
  ++pos_;  // opening quote
  std::string_view view;
  // read_short_plain consumes nothing when it declines, so scan_string starts right after the
  // quote.
  if (!read_short_plain(view) && !scan_string(&out, &view)) return false;
  // The view is either a slice of the input or already out's own text; it is copied only in the
  // first case.
  if (view.data() != out.data()) out.assign(view);
  return true;
}

// An escaped string is decoded into scratch_, so out stays valid only until the next read that
// uses scratch_.
bool Reader::read_string_view(std::string_view& out) {
  ++pos_;
  return read_short_plain(out) || scan_string(&scratch_, &out);
}

// Skipped strings are checked for structure only: escapes must be well
// formed, control bytes are refused; the code points are not decoded.
bool Reader::skip_string() {
  ++pos_;
  for (;;) {
    // The high-byte result is not needed here.
    find_run_end();
    if (pos_ >= end_) return fail_here(SyntaxCode::EofString);
    const char c = in_[pos_];
    if (c == '"') {
      ++pos_;
      return true;
    }
    if (c == '\\') {
      ++pos_;
      if (pos_ >= end_) return fail_here(SyntaxCode::EofString);
      const char e = in_[pos_++];
      switch (e) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
        case 'u': {
          std::uint16_t ignored;
          // The four hex digits are checked; surrogate pairing is not.
          if (!decode_hex(ignored)) return false;
          break;
        }
        default: return fail_here(SyntaxCode::InvalidEscape);
      }
      continue;
    }
    ++pos_;
    return fail_here(SyntaxCode::ControlCharacter);
  }
}

// ---- numbers ---------------------------------------------------------------

bool Reader::scan_number(std::string_view& text, bool& is_integer) {
  // Expects pos_ < end_ with pos_ on a '-' or a digit, which the callers shown here check first;
  // the accepted text follows the JSON number grammar.
  const std::size_t start = pos_;
  if (in_[pos_] == '-') ++pos_;
  if (pos_ >= end_) return fail_here(SyntaxCode::InvalidNumber);
  const char first = in_[pos_++];
  if (first == '0') {
    // A leading zero may not be followed by a digit: "01" fails, pointing at the 1.
    if (pos_ < end_ && is_digit(in_[pos_])) return fail(SyntaxCode::InvalidNumber);
  } else if (first >= '1' && first <= '9') {
    while (pos_ < end_ && is_digit(in_[pos_])) ++pos_;
  } else {
    return fail_here(SyntaxCode::InvalidNumber);
  }
  is_integer = true;
  if (pos_ < end_ && in_[pos_] == '.') {
    is_integer = false;
    ++pos_;
    // A point needs a digit after it, so "1." and "1.e5" fail.
    if (pos_ >= end_ || !is_digit(in_[pos_])) return fail(SyntaxCode::InvalidNumber);
    while (pos_ < end_ && is_digit(in_[pos_])) ++pos_;
  }
  if (pos_ < end_ && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
    is_integer = false;
    ++pos_;
    if (pos_ < end_ && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
    // An exponent needs a digit, so "1e" and "1e+" fail.
    if (pos_ >= end_) return fail_here(SyntaxCode::InvalidNumber);
    if (!is_digit(in_[pos_++])) return fail_here(SyntaxCode::InvalidNumber);
    while (pos_ < end_ && is_digit(in_[pos_])) ++pos_;
  }
  text = std::string_view(in_ + start, pos_ - start);
  return true;
}

// Always computes the double for a number that is not an integer.
bool Reader::read_number(Number& out) { return read_number_as(out, true); }

// May leave the double of a short fixed-point number at 0; the number's text is kept for to_f32.
bool Reader::read_number_text(Number& out) { return read_number_as(out, false); }

// Integers that fit become U64 or I64; every other number becomes F64.
bool Reader::read_number_as(Number& out, bool always_f64) {
  std::string_view text;
  bool is_integer = false;
  if (!scan_number(text, is_integer)) return false;
  out.text = text;
  const bool negative = text.front() == '-';
  if (is_integer) {
    std::uint64_t v = 0;
    bool overflow = false;
    for (std::size_t i = negative ? 1 : 0; i < text.size(); ++i) {
      const auto d = static_cast<std::uint64_t>(text[i] - '0');
      // v * 10 + d stays within 64 bits exactly when v <= (max - d) / 10. For example,
      // 18446744073709551616 (2^64) overflows and is read as a double.
      if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
        overflow = true;
        break;
      }
      v = v * 10 + d;
    }
    if (!overflow) {
      if (!negative) {
        out.kind = Number::Kind::U64;
        out.u = v;
        return true;
      }
      // Negative integers down to -2^63 fit; "-0" has v == 0 and becomes the double -0.0.
      if (v != 0 && v <= (std::uint64_t{1} << 63)) {
        out.kind = Number::Kind::I64;
        // -2^63 is set directly, because negating 2^63 as an int64 would overflow.
        out.i = v == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(v);
        return true;
      }
    }
  }
  out.kind = Number::Kind::F64;
  // Without an exponent a number of under 300 bytes is within the double
  // range, so out of range can only come with an exponent or a long text.
  constexpr std::size_t kShortFixed = 300;
  // With always_f64 false the double is skipped, and to_f32 converts from the text.
  if (!always_f64 && text.size() < kShortFixed && text.find_first_of("eE") == std::string_view::npos) {
    out.f = 0;
    return true;
  }
  double d = 0;
  const auto res = std::from_chars(text.data(), text.data() + text.size(), d);
  if (res.ec == std::errc::result_out_of_range) {
    // A value above the range fails; a value below it becomes a zero with the text's sign, so
    // "1e-400" gives 0.0.
    if (out_of_range_is_large(text)) return fail_here(SyntaxCode::NumberOutOfRange);
    d = negative ? -0.0 : 0.0;
  }
  out.f = d;
  return true;
}

// Matches the rest of a literal whose first byte was already consumed: "nul" at the end fails with
// EofValue, and "nulx" fails with ExpectedIdent at the x.
bool Reader::read_ident(std::string_view rest) {
  for (char c : rest) {
    if (pos_ >= end_) return fail_here(SyntaxCode::EofValue);
    if (in_[pos_++] != c) return fail_here(SyntaxCode::ExpectedIdent);
  }
  return true;
}

bool Reader::read_null_if_present(bool& was_null) {
  was_null = false;
  // Consumes nothing when the next byte is not 'n'.
  if (peek() != 'n') return true;
  bump();
  if (!read_ident("ull")) return false;
  was_null = true;
  return true;
}

// ---- containers --------------------------------------------------------------

bool Reader::enter() {
  // When no depth remains, the counter is restored and the failure points at the unconsumed
  // bracket.
  if (--remaining_depth_ == 0) {
    ++remaining_depth_;
    return fail(SyntaxCode::RecursionLimitExceeded);
  }
  ++pos_;
  return true;
}

// The length up to the closing quote of a string made only of printable ASCII, or npos when a
// backslash, a control byte or a non-ASCII byte comes first, or when no quote lies before end.
std::size_t plain_string_length(const char* p, const char* end) {
  const char* const start = p;
#if defined(__SSE2__)
  const __m128i control_max = _mm_set1_epi8(0x1F);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const auto quotes = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('"'))));
    // Backslashes, control bytes, and (through the sign bit) non-ASCII bytes.
    const auto others = static_cast<unsigned>(_mm_movemask_epi8(
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\\')),
                                  _mm_cmpeq_epi8(_mm_max_epu8(v, control_max), control_max)),
                     v)));
    if ((quotes | others) == 0) {
      p += 16;
      continue;
    }
    const unsigned first = static_cast<unsigned>(__builtin_ctz(quotes | others));
    // The first flagged byte decides: a quote ends the string, and anything else rejects it.
    if ((others & (1u << first)) != 0) return std::string_view::npos;
    return static_cast<std::size_t>(p - start) + first;
  }
#endif
  // Handles the remaining bytes, or all of them when SSE2 is absent.
  for (; p != end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"') return static_cast<std::size_t>(p - start);
    if (c == '\\' || c < 0x20 || c >= 0x80) return std::string_view::npos;
  }
  return std::string_view::npos;
}

// After the opening quote: the common short string (a key, a role, a model
// name), plain text whose closing quote lies within the next 16 bytes, read
// as one block. Such a text needs no other check and no failure can occur in
// it, so it needs no path segment. False, with nothing consumed, for every
// other string.
bool Reader::read_short_plain(std::string_view& text) {
  constexpr std::size_t kBlock = 16;
  // Needs sixteen bytes left, so a string near the end of the input takes the general path.
  if (end_ - pos_ < kBlock) return false;
  const std::size_t length = plain_string_length(in_ + pos_, in_ + pos_ + kBlock);
  if (length == std::string_view::npos) return false;
  text = std::string_view(in_ + pos_, length);
  // Moves past the text and its closing quote; for role": the length is 4 and pos_ moves by 5.
  pos_ += length + 1;
  return true;
}

bool Reader::next_key(bool& first, std::string_view& key, bool& has) {
  // The "?" segment stands while the key is looked for or read; only the
  // failures and the general string reading below can see it.
  int c = peek();
  // An object end, either before any member or after a member.
  if (c == '}') {
    has = false;
    return true;
  }
  // A comma is taken only after a member; "{," reaches the key test and fails there with
  // KeyMustBeAString.
  if (c == ',' && !first) {
    bump();
    c = peek();
  } else if (c < 0) {
    push_unknown();
    return fail(SyntaxCode::EofObject);
  } else if (!first) {
    push_unknown();
    return fail(SyntaxCode::ExpectedObjectCommaOrEnd);
  }
  first = false;
  if (c == '"') {
    ++pos_;
    has = true;
    // Short keys are slices of the input.
    if (read_short_plain(key)) return true;
    push_unknown();
    // Other keys are decoded into key_scratch_, which the next key reuses.
    if (!scan_string(&key_scratch_, &key)) return false;
    pop_path();
    return true;
  }
  push_unknown();
  // For example, {"a":1,} fails with TrailingComma.
  if (c == '}') return fail(SyntaxCode::TrailingComma);
  if (c < 0) return fail(SyntaxCode::EofValue);
  return fail(SyntaxCode::KeyMustBeAString);
}

// Reaching the end here is reported as an unfinished object.
bool Reader::colon() {
  const int c = peek();
  if (c == ':') {
    bump();
    return true;
  }
  if (c < 0) return fail(SyntaxCode::EofObject);
  return fail(SyntaxCode::ExpectedColon);
}

// Works like next_key but for arrays, with no path segment; the caller pushes the index.
bool Reader::next_element(bool& first, bool& has) {
  int c = peek();
  if (c == ']') {
    has = false;
    return true;
  }
  if (c == ',' && !first) {
    bump();
    c = peek();
  } else if (c < 0) {
    return fail(SyntaxCode::EofList);
  } else if (!first) {
    return fail(SyntaxCode::ExpectedListCommaOrEnd);
  }
  first = false;
  // For example, [1,] fails with TrailingComma and [1 2] fails with ExpectedListCommaOrEnd.
  if (c == ']') return fail(SyntaxCode::TrailingComma);
  if (c < 0) return fail(SyntaxCode::EofValue);
  has = true;
  return true;
}

// Ends an array after the elements a caller wanted: a comma followed by ']' is a trailing comma,
// and a comma followed by anything else is trailing characters.
bool Reader::close_array() {
  const int c = peek();
  if (c == ']') {
    bump();
    return true;
  }
  if (c == ',') {
    bump();
    return fail(peek() == ']' ? SyntaxCode::TrailingComma : SyntaxCode::TrailingCharacters);
  }
  if (c < 0) return fail(SyntaxCode::EofList);
  return fail(SyntaxCode::TrailingCharacters);
}

// ---- whole values ------------------------------------------------------------

bool Reader::skip_value() {
  // Iterative, with the open brackets on a stack of our own, so that depth
  // costs no native stack.
  skip_stack_.clear();
  for (;;) {
    int c = peek();
    bool opened = false;
    switch (c) {
      case -1: return fail(SyntaxCode::EofValue);
      case 'n': bump(); if (!read_ident("ull")) return false; break;
      case 't': bump(); if (!read_ident("rue")) return false; break;
      case 'f': bump(); if (!read_ident("alse")) return false; break;
      case '"': if (!skip_string()) return false; break;
      case '[':
      case '{':
        skip_stack_.push_back(static_cast<char>(c));
        bump();
        opened = true;
        break;
      default:
        if (c == '-' || is_digit(static_cast<char>(c))) {
          std::string_view text;
          bool is_integer;
          if (!scan_number(text, is_integer)) return false;
          break;
        }
        return fail(SyntaxCode::ExpectedValue);
    }
    // A scalar at the top level ends the skip.
    if (skip_stack_.empty()) return true;
    // After a value (or an opening bracket): close what ends here, then
    // expect the next element or member.
    bool accept_comma = !opened;
    // Right after an opening bracket no comma is accepted, so [,1] falls through to the value
    // switch and fails with ExpectedValue.
    for (;;) {
      const char frame = skip_stack_.back();
      c = peek();
      if (c == ',' && accept_comma) {
        bump();
        break;
      }
      // A closer of the other kind, as in [1}, fails below with ExpectedListCommaOrEnd.
      if ((c == ']' && frame == '[') || (c == '}' && frame == '{')) {
        bump();
        skip_stack_.pop_back();
        if (skip_stack_.empty()) return true;
        accept_comma = true;
        continue;
      }
      if (c < 0) return fail(frame == '[' ? SyntaxCode::EofList : SyntaxCode::EofObject);
      if (accept_comma) return fail(frame == '[' ? SyntaxCode::ExpectedListCommaOrEnd : SyntaxCode::ExpectedObjectCommaOrEnd);
      // Neither a comma nor a closer right after an opening bracket: a first element or key
      // follows.
      break;
    }
    // In an object, the key and its colon come before the next value.
    if (skip_stack_.back() == '{') {
      c = peek();
      if (c < 0) return fail(SyntaxCode::EofObject);
      if (c != '"') return fail(SyntaxCode::KeyMustBeAString);
      if (!skip_string()) return false;
      c = peek();
      if (c < 0) return fail(SyntaxCode::EofObject);
      if (c != ':') return fail(SyntaxCode::ExpectedColon);
      bump();
    }
  }
}

// Validates one value without building it; strings are not kept, while depth and path are tracked
// as in read_value.
bool Reader::check_value() { return check_value_at(peek()); }

bool Reader::check_value_at(int c) {
  switch (c) {
    case -1: return fail(SyntaxCode::EofValue);
    case 'n': bump(); return read_ident("ull");
    case 't': bump(); return read_ident("rue");
    case 'f': bump(); return read_ident("alse");
    case '"': {
      ++pos_;
      std::string_view ignored;
      // A null buffer makes scan_string check the string without keeping it.
      return read_short_plain(ignored) || scan_string(nullptr, &ignored);
    }
    case '[': {
      if (!enter()) return false;
      bool first = true;
      for (std::size_t i = 0;; ++i) {
        bool has = false;
        if (!next_element(first, has)) return false;
        if (!has) break;
        push_index(i);
        if (!check_value()) return false;
        pop_path();
      }
      end_array();
      leave();
      return true;
    }
    case '{': {
      if (!enter()) return false;
      bool first = true;
      for (;;) {
        std::string_view key;
        bool has = false;
        if (!next_key(first, key, has)) return false;
        if (!has) break;
        if (!colon()) return false;
        push_key(key);
        if (!check_value()) return false;
        pop_path();
      }
      end_object();
      leave();
      return true;
    }
    default:
      if (c == '-' || is_digit(static_cast<char>(c))) {
        Number n;
        return read_number(n);
      }
      return fail(SyntaxCode::ExpectedValue);
  }
}

// Builds the value in place in out's storage; on failure, out holds what was read so far.
bool Reader::read_value(Value& out) {
  const int c = peek();
  Value::Storage& v = out.storage();
  switch (c) {
    case -1: return fail(SyntaxCode::EofValue);
    // The alternative is set before the literal is checked.
    case 'n': bump(); v = nullptr; return read_ident("ull");
    case 't': bump(); v = true; return read_ident("rue");
    case 'f': bump(); v = false; return read_ident("alse");
    case '"': return read_string(v.emplace<std::string>());
    case '[': {
      if (!enter()) return false;
      Array& a = v.emplace<Array>();
      bool first = true;
      for (std::size_t i = 0;; ++i) {
        bool has = false;
        if (!next_element(first, has)) return false;
        if (!has) break;
        push_index(i);
        // The element is appended first and then read in place.
        if (!read_value(a.emplace_back())) return false;
        pop_path();
      }
      end_array();
      leave();
      return true;
    }
    case '{': {
      if (!enter()) return false;
      Object& o = v.emplace<Object>();
      bool first = true;
      for (;;) {
        std::string_view key;
        bool has = false;
        if (!next_key(first, key, has)) return false;
        if (!has) break;
        if (!colon()) return false;
        push_key(key);
        // Copied before the member is read, because key may lie in key_scratch_, which keys inside
        // the member overwrite.
        std::string owned_key(key);
        Value member;
        if (!read_value(member)) return false;
        pop_path();
        o.set(std::move(owned_key), std::move(member));
      }
      end_object();
      leave();
      return true;
    }
    default:
      if (c == '-' || is_digit(static_cast<char>(c))) {
        Number n;
        // read_number always fills f for a number that is not an integer, so the F64 case carries
        // the double.
        if (!read_number(n)) return false;
        switch (n.kind) {
          case Number::Kind::U64: v = n.u; break;
          case Number::Kind::I64: v = n.i; break;
          case Number::Kind::F64: v = n.f; break;
        }
        return true;
      }
      return fail(SyntaxCode::ExpectedValue);
  }
}

// Parses a whole text into a Value, failing on anything that follows it.
Result<Value, Error> parse(std::string_view text) {
  Reader r(text);
  Value v;
  if (!r.read_value(v)) return unexpected(r.take_error());
  // Only the end of the input may follow the value.
  if (r.peek() != -1) {
    // fail records TrailingCharacters at the first extra byte.
    r.fail(SyntaxCode::TrailingCharacters);
    return unexpected(r.take_error());
  }
  return v;
}

}  // namespace vellgard::platform::json
