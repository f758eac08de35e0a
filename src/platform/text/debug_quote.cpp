#include <unicode/uchar.h>

#include <cstdint>

#include <fmt/format.h>

#include "platform/text/text.hpp"

namespace vellgard::platform::text {
namespace {

// Decodes one well-formed UTF-8 sequence at s[i]. Overlong forms, surrogate
// code points and values above U+10FFFF are not well formed; for those, and
// for truncated sequences, returns 0 so the caller escapes one byte at a time.
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len;
  char32_t min;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    min = 0x80;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    min = 0x800;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    min = 0x10000;
    cp = b0 & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is treated as ill-formed.
  if (s.size() - i < len) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // For example C0 80 decodes to 0, which is below the two-byte minimum 0x80, so it is rejected
  // and each byte becomes its own \x escape.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

bool needs_unicode_escape(char32_t cp) {
  // U+0020 is a space separator but stays as itself; other space separators such as U+00A0 are
  // escaped.
  if (cp == U' ') return false;
  const auto c = static_cast<UChar32>(cp);
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return true;
    default:
      return u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND) != 0;
  }
}

// Bytes 0x20..0x7E except the double quote and backslash are copied verbatim.
bool is_plain_ascii(unsigned char b) { return b >= 0x20 && b < 0x7F && b != '"' && b != '\\'; }

}  // namespace

void append_debug_quote(std::string& out, std::string_view s) {
  // Room for the text and its two quotes; escapes may still grow the string beyond this.
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    // Runs of printable ASCII are the common case and need no lookup.
    std::size_t run = i;
    while (run < s.size() && is_plain_ascii(static_cast<unsigned char>(s[run]))) ++run;
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      // Stops here so that s[i] is never read past the end of the text.
      if (i == s.size()) break;
    }
    switch (s[i]) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\0': out += "\\0"; ++i; continue;
      default: break;
    }
    char32_t cp = 0;
    const std::size_t len = decode_utf8(s, i, cp);
    if (len == 0) {
      // The doubled braces are literal braces, so the byte 0xFF is written as \x{ff}.
      fmt::format_to(std::back_inserter(out), "\\x{{{:x}}}", static_cast<unsigned char>(s[i]));
      ++i;
    } else if (needs_unicode_escape(cp)) {
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
      i += len;
    } else {
      out.append(s.data() + i, len);
      i += len;
    }
  }
  out.push_back('"');
}

std::string debug_quote(std::string_view s) {
  std::string out;
  append_debug_quote(out, s);
  return out;
}

}  // namespace vellgard::platform::text
