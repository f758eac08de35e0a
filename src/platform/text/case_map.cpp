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
//    context (final sigma);
//  - text holding a capital sigma or ill-formed UTF-8 goes to ICU whole.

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

bool is_ascii(std::string_view s) {
  const char* p = s.data();
  std::size_t n = s.size();
  std::uint64_t acc = 0;
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    acc |= w;
  }
  for (; n > 0; ++p, --n) acc |= static_cast<unsigned char>(*p);
  return (acc & 0x8080808080808080ULL) == 0;
}

// Eight bytes at a time: a byte gets 0x20 added when it lies in 'A'..'Z'.
// Bytes of 0x80 and above are never changed.
void ascii_lower_into(char* out, const char* in, std::size_t n) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, in + i, 8);
    const std::uint64_t low7 = w & ~kHigh;
    const std::uint64_t ge_a = low7 + kOnes * (0x80 - 'A');
    const std::uint64_t gt_z = low7 + kOnes * (0x7F - 'Z');
    const std::uint64_t upper = ge_a & ~gt_z & ~w & kHigh;
    w += upper >> 2;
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

// The lower-case forms of U+0000..U+07FF (the one- and two-byte code
// points), already encoded: up to three bytes, the length in the top byte.
// U+0130 is the one code point here whose full mapping is two code points.
const std::array<std::uint32_t, 0x800>& two_byte_table() {
  static const auto table = [] {
    std::array<std::uint32_t, 0x800> t{};
    for (char32_t c = 0; c < 0x800; ++c) {
      char bytes[4] = {};
      std::size_t len;
      if (c == 0x0130) {
        std::memcpy(bytes, "i\xcc\x87", 3);
        len = 3;
      } else {
        len = static_cast<std::size_t>(encode_utf8(bytes, static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)))) - bytes);
      }
      std::uint32_t e = static_cast<std::uint32_t>(len) << 24;
      for (std::size_t k = 0; k < len; ++k) e |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])) << (8 * k);
      t[c] = e;
    }
    return t;
  }();
  return table;
}

// Decodes the multi-byte sequence at p (p[0] >= 0x80); 0 when ill-formed.
std::size_t decode_multibyte(const unsigned char* p, std::size_t avail, char32_t& cp) {
  const unsigned char b0 = p[0];
  std::size_t len;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, min = 0x80, cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, min = 0x800, cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, min = 0x10000, cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (avail < len) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((p[k] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[k] & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// The per-code-point mapping; nullopt when the text needs ICU's whole-string
// handling. No code point's lower-case form is longer than 1.5 times its own
// UTF-8 form, so the output buffer is sized once (and checked all the same).
std::optional<std::string> fast_to_lower(std::string_view s) {
  const auto& table = two_byte_table();
  std::string out(s.size() + s.size() / 2 + 4, '\0');
  char* o = out.data();
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* const end = p + s.size();
  while (p != end) {
    const auto* run = p;
    while (run != end && *run < 0x80) ++run;
    ascii_lower_into(o, reinterpret_cast<const char*>(p), static_cast<std::size_t>(run - p));
    o += run - p;
    p = run;
    if (p == end) break;
    char32_t cp = 0;
    std::size_t len;
    if ((p[0] & 0xE0) == 0xC0 && p[0] >= 0xC2 && end - p >= 2 && (p[1] & 0xC0) == 0x80) {
      cp = (static_cast<char32_t>(p[0] & 0x1F) << 6) | (p[1] & 0x3F);
      len = 2;
    } else {
      len = decode_multibyte(p, static_cast<std::size_t>(end - p), cp);
    }
    if (len == 0 || cp == 0x03A3) return std::nullopt;
    p += len;
    if (out.data() + out.size() - o < 4) return std::nullopt;
    if (cp < 0x800) {
      const std::uint32_t e = table[cp];
      const char bytes[4] = {static_cast<char>(e), static_cast<char>(e >> 8), static_cast<char>(e >> 16), 0};
      std::memcpy(o, bytes, 4);
      o += e >> 24;
    } else {
      o = encode_utf8(o, static_cast<char32_t>(u_tolower(static_cast<UChar32>(cp))));
    }
  }
  out.resize(static_cast<std::size_t>(o - out.data()));
  return out;
}

}  // namespace

std::string to_lower(std::string_view s) {
  if (is_ascii(s)) return ascii_only_lower(s);
  if (auto fast = fast_to_lower(s)) return std::move(*fast);
  return icu_to_lower(s);
}

}  // namespace vellgard::platform::text
