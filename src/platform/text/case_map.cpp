#include <unicode/uchar.h>
#include <unicode/ucasemap.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>

#include "platform/text/text.hpp"

namespace vellgard::platform::text {
namespace {

// Lower-casing runs on every message the keyword classifier looks at, so the
// common cases avoid ICU's whole-string machinery:
//  - ASCII-only text is mapped byte by byte without any ICU call;
//  - other well-formed text is mapped code point by code point: in the root
//    locale the full lower-case mapping equals the simple one for every code
//    point except U+0130 (which becomes "i" + U+0307), and only U+03A3 needs
//    context (final sigma), which is looked up around each capital sigma;
//  - ill-formed UTF-8 goes to ICU whole, which has its own rules for it.

struct CaseMapCloser {
  void operator()(UCaseMap* m) const { ucasemap_close(m); }
};

// One map for the process: lower-casing takes it as const, so threads share
// it. The root locale "" keeps the mapping independent of the environment
// (a NULL locale would follow LANG and, under tr_TR, map I to dotless i).
const UCaseMap* root_case_map() {
  static const std::unique_ptr<UCaseMap, CaseMapCloser> map = [] {
    UErrorCode err = U_ZERO_ERROR;
    UCaseMap* m = ucasemap_open("", 0, &err);
    return std::unique_ptr<UCaseMap, CaseMapCloser>(U_SUCCESS(err) ? m : nullptr);
  }();
  return map.get();
}

inline char ascii_lower(char c) {
  const auto u = static_cast<unsigned char>(c);
  return static_cast<char>(u + ((static_cast<unsigned char>(u - 'A') < 26u) << 5));
}

// The top bit of each of eight bytes: set in a word that holds non-ASCII.
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// Looks at 256 bytes at a time and stops at the first block holding
// non-ASCII, so that other text goes to the per-code-point loop without a
// full pass first.
bool is_ascii(std::string_view s) {
  const char* p = s.data();
  std::size_t n = s.size();
  std::uint64_t acc = 0;
  while (n >= 8) {
    const std::size_t block = n < 256 ? n / 8 * 8 : 256;
    for (const char* const stop = p + block; p != stop; p += 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      acc |= w;
    }
    n -= block;
    if ((acc & kHighBits) != 0) return false;
  }
  for (; n > 0; ++p, --n) acc |= static_cast<unsigned char>(*p);
  return (acc & kHighBits) == 0;
}

// Eight bytes at once: a byte gets 0x20 added when it lies in 'A'..'Z'.
// Bytes of 0x80 and above are never changed.
inline std::uint64_t ascii_lower_word(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  const std::uint64_t low7 = w & ~kHighBits;
  const std::uint64_t ge_a = low7 + kOnes * (0x80 - 'A');
  const std::uint64_t gt_z = low7 + kOnes * (0x7F - 'Z');
  const std::uint64_t upper = ge_a & ~gt_z & ~w & kHighBits;
  return w + (upper >> 2);
}

void ascii_lower_into(char* out, const char* in, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, in + i, 8);
    w = ascii_lower_word(w);
    std::memcpy(out + i, &w, 8);
  }
  for (; i < n; ++i) out[i] = ascii_lower(in[i]);
}

std::string ascii_only_lower(std::string_view s) {
  std::string out(s.size(), '\0');
  ascii_lower_into(out.data(), s.data(), s.size());
  return out;
}

std::string icu_to_lower(std::string_view s) {
  const UCaseMap* map = root_case_map();
  if (map == nullptr || s.size() > static_cast<std::size_t>(INT32_MAX / 3)) {
    // Without ICU (or beyond its 32-bit lengths) the ASCII letters are still
    // mapped; nothing else changes.
    return ascii_only_lower(s);
  }
  // Lower-casing rarely grows text; a little slack usually avoids a second pass.
  std::string out(s.size() + s.size() / 8 + 16, '\0');
  UErrorCode err = U_ZERO_ERROR;
  int32_t len = ucasemap_utf8ToLower(map, out.data(), static_cast<int32_t>(out.size()), s.data(),
                                     static_cast<int32_t>(s.size()), &err);
  if (err == U_BUFFER_OVERFLOW_ERROR) {
    out.assign(static_cast<std::size_t>(len), '\0');
    err = U_ZERO_ERROR;
    len = ucasemap_utf8ToLower(map, out.data(), static_cast<int32_t>(out.size()), s.data(),
                               static_cast<int32_t>(s.size()), &err);
  }
  if (U_FAILURE(err)) return ascii_only_lower(s);
  out.resize(static_cast<std::size_t>(len));
  return out;
}

char* encode_utf8(char* o, char32_t c) {
  if (c < 0x80) {
    *o++ = static_cast<char>(c);
  } else if (c < 0x800) {
    *o++ = static_cast<char>(0xC0 | (c >> 6));
    *o++ = static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *o++ = static_cast<char>(0xE0 | (c >> 12));
    *o++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *o++ = static_cast<char>(0x80 | (c & 0x3F));
  } else {
    *o++ = static_cast<char>(0xF0 | (c >> 18));
    *o++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    *o++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *o++ = static_cast<char>(0x80 | (c & 0x3F));
  }
  return o;
}

// The lower-case form of a one- or two-byte code point, already encoded: up
// to three bytes, then their count, so that one four-byte copy writes them
// (the byte after them is overwritten by whatever comes next).
struct Encoded {
  char bytes[3];
  std::uint8_t len;
};
static_assert(sizeof(Encoded) == 4);

// The lower-case forms of U+0000..U+07FF. U+0130 is the one code point here
// whose full mapping is two code points.
const std::array<Encoded, 0x800>& two_byte_table() {
  static const auto table = [] {
    std::array<Encoded, 0x800> t{};
    for (char32_t c = 0; c < 0x800; ++c) {
      char bytes[4] = {};
      std::size_t len;
      if (c == 0x0130) {
        std::memcpy(bytes, "i\xcc\x87", 3);
        len = 3;
      } else {
        len = static_cast<std::size_t>(encode_utf8(bytes, static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)))) - bytes);
      }
      std::memcpy(t[c].bytes, bytes, 3);
      t[c].len = static_cast<std::uint8_t>(len);
    }
    return t;
  }();
  return table;
}

// A decoded code point and the length of its UTF-8 form; len 0 when the
// bytes are ill-formed. Returned by value so that it stays in registers.
struct Decoded {
  char32_t cp;
  std::uint32_t len;
};

// Decodes the sequence of three or four bytes (or an ill-formed one) at p.
[[gnu::always_inline]] inline Decoded decode_long(const unsigned char* p, std::size_t avail) {
  const unsigned char b0 = p[0];
  std::size_t len;
  char32_t min;
  char32_t cp;
  if ((b0 & 0xF0) == 0xE0) {
    len = 3, min = 0x800, cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, min = 0x10000, cp = b0 & 0x07;
  } else {
    return {0, 0};
  }
  if (avail < len) return {0, 0};
  for (std::size_t k = 1; k < len; ++k) {
    if ((p[k] & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (p[k] & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
  return {cp, static_cast<std::uint32_t>(len)};
}

inline bool is_two_byte(const unsigned char* p, const unsigned char* end) {
  return p[0] >= 0xC2 && p[0] < 0xE0 && end - p >= 2 && (p[1] & 0xC0) == 0x80;
}

inline char32_t two_byte_code_point(const unsigned char* p) {
  return (static_cast<char32_t>(p[0] & 0x1F) << 6) | (p[1] & 0x3F);
}

// Decodes the code point at p, whatever its length.
[[gnu::always_inline]] inline Decoded decode_at(const unsigned char* p, const unsigned char* end) {
  if (p[0] < 0x80) return {p[0], 1};
  if (is_two_byte(p, end)) return {two_byte_code_point(p), 2};
  return decode_long(p, static_cast<std::size_t>(end - p));
}

// How a code point counts in the final-sigma context. Case_Ignorable is
// tested first: a code point that is both (U+0345, say) is skipped over.
enum class SigmaContext : std::uint8_t { kOther, kCased, kIgnorable };

SigmaContext classify_icu(char32_t c) {
  const auto u = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(u, UCHAR_CASE_IGNORABLE)) return SigmaContext::kIgnorable;
  if (u_hasBinaryProperty(u, UCHAR_CASED)) return SigmaContext::kCased;
  return SigmaContext::kOther;
}

// The answers for U+0000..U+07FF, which covers Latin and Greek text.
const std::array<SigmaContext, 0x800>& two_byte_context_table() {
  static const auto table = [] {
    std::array<SigmaContext, 0x800> t{};
    for (char32_t c = 0; c < 0x800; ++c) t[c] = classify_icu(c);
    return t;
  }();
  return table;
}

enum class SigmaForm { kMedial, kFinal, kIllFormed };

// Which form the capital sigma at [sigma, after) takes: final when the
// nearest code point before it that is not case-ignorable is cased, and the
// nearest one after it that is not case-ignorable is not cased or does not
// exist. Everything before the sigma has already been decoded, so it is
// known to be well-formed; the text after it is not, and kIllFormed reports
// ill-formed UTF-8 found there. Each scan stops at the first code point that
// is not case-ignorable (a sigma is one), so no byte is scanned by more than
// the sigmas on either side of it.
SigmaForm sigma_form(const std::array<SigmaContext, 0x800>& table, const unsigned char* begin,
                     const unsigned char* sigma, const unsigned char* after, const unsigned char* end) {
  const auto context = [&table](char32_t c) { return c < 0x800 ? table[c] : classify_icu(c); };
  bool preceded_by_cased = false;
  for (const unsigned char* q = sigma; q != begin;) {
    // Stepping back over well-formed text: a byte below 0x80 is a whole code
    // point, a two-byte lead before a continuation byte starts one.
    char32_t cp;
    if (q[-1] < 0x80) {
      cp = *--q;
    } else if (q - begin >= 2 && q[-2] >= 0xC2 && q[-2] < 0xE0) {
      q -= 2;
      cp = two_byte_code_point(q);
    } else {
      do --q;
      while (q != begin && (*q & 0xC0) == 0x80);
      cp = decode_long(q, static_cast<std::size_t>(sigma - q)).cp;
    }
    const SigmaContext ctx = context(cp);
    if (ctx == SigmaContext::kIgnorable) continue;
    preceded_by_cased = ctx == SigmaContext::kCased;
    break;
  }
  if (!preceded_by_cased) return SigmaForm::kMedial;
  for (const unsigned char* q = after; q != end;) {
    const Decoded d = decode_at(q, end);
    if (d.len == 0) return SigmaForm::kIllFormed;
    q += d.len;
    const SigmaContext ctx = context(d.cp);
    if (ctx == SigmaContext::kIgnorable) continue;
    return ctx == SigmaContext::kCased ? SigmaForm::kMedial : SigmaForm::kFinal;
  }
  return SigmaForm::kFinal;
}

// The per-code-point mapping; nullopt when the text needs ICU's whole-string
// handling. No code point's lower-case form is longer than 1.5 times its own
// UTF-8 form, so the output buffer is sized once (and checked all the same).
std::optional<std::string> fast_to_lower(std::string_view s) {
  const auto& lower = two_byte_table();
  const auto& context = two_byte_context_table();
  std::string out(s.size() + s.size() / 2 + 4, '\0');
  char* const out_begin = out.data();
  char* const out_end = out_begin + out.size();
  char* o = out_begin;
  const auto* const begin = reinterpret_cast<const unsigned char*>(s.data());
  const auto* const end = begin + s.size();
  const auto* p = begin;
  while (p != end) {
    if (*p < 0x80) {
      // ASCII eight bytes at a time while all eight are ASCII, then byte by
      // byte up to the next non-ASCII byte (the spaces and punctuation
      // between non-ASCII words are mostly a byte or two).
      while (end - p >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        if ((w & kHighBits) != 0) break;
        w = ascii_lower_word(w);
        std::memcpy(o, &w, 8);
        p += 8;
        o += 8;
      }
      for (; p != end && *p < 0x80; ++p) *o++ = ascii_lower(static_cast<char>(*p));
      continue;
    }
    // Two-byte code points (accented Latin, Greek, Cyrillic, ...) and the
    // single ASCII bytes between their words, for as long as they last; two
    // ASCII bytes in a row go back to the word-at-a-time path above. This
    // loop calls nothing, so that its cursors stay in registers. A capital
    // sigma whose neighbours are one- or two-byte code points that are not
    // case-ignorable is decided here; any other leaves the loop for the full
    // context lookup below.
    while (p != end && out_end - o >= 4) {
      if (*p < 0x80) {
        if (end - p >= 2 && p[1] < 0x80) break;
        *o++ = ascii_lower(static_cast<char>(*p++));
        continue;
      }
      if (!is_two_byte(p, end)) break;
      const char32_t cp = two_byte_code_point(p);
      if (cp == 0x03A3) {
        SigmaContext before = SigmaContext::kOther;
        if (p == begin) {
        } else if (p[-1] < 0x80) {
          before = context[p[-1]];
        } else if (p - begin >= 2 && p[-2] >= 0xC2 && p[-2] < 0xE0) {
          before = context[two_byte_code_point(p - 2)];
        } else {
          break;
        }
        if (before == SigmaContext::kIgnorable) break;
        bool final_form = false;
        if (before == SigmaContext::kCased) {
          const unsigned char* const q = p + 2;
          SigmaContext after = SigmaContext::kOther;
          if (q == end) {
          } else if (*q < 0x80) {
            after = context[*q];
          } else if (is_two_byte(q, end)) {
            after = context[two_byte_code_point(q)];
          } else {
            break;
          }
          if (after == SigmaContext::kIgnorable) break;
          final_form = after != SigmaContext::kCased;
        }
        std::memcpy(o, final_form ? "\xcf\x82" : "\xcf\x83", 2);  // U+03C2 or U+03C3
        o += 2;
        p += 2;
        continue;
      }
      const Encoded& e = lower[cp];
      std::memcpy(o, &e, 4);
      o += e.len;
      p += 2;
    }
    if (p == end || *p < 0x80) continue;
    const Decoded d = decode_at(p, end);
    if (d.len == 0 || out_end - o < 4) return std::nullopt;
    if (d.cp == 0x03A3) {
      const SigmaForm form = sigma_form(context, begin, p, p + d.len, end);
      if (form == SigmaForm::kIllFormed) return std::nullopt;
      std::memcpy(o, form == SigmaForm::kFinal ? "\xcf\x82" : "\xcf\x83", 2);  // U+03C2 or U+03C3
      o += 2;
    } else if (d.cp < 0x800) {
      const Encoded& e = lower[d.cp];
      std::memcpy(o, &e, 4);
      o += e.len;
    } else {
      o = encode_utf8(o, static_cast<char32_t>(u_tolower(static_cast<UChar32>(d.cp))));
    }
    p += d.len;
  }
  out.resize(static_cast<std::size_t>(o - out_begin));
  return out;
}

}  // namespace

std::string to_lower(std::string_view s) {
  if (is_ascii(s)) return ascii_only_lower(s);
  if (auto fast = fast_to_lower(s)) return std::move(*fast);
  return icu_to_lower(s);
}

}  // namespace vellgard::platform::text
