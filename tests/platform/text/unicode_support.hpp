#pragma once
// Helpers shared by the lower-casing tests: UTF-8 encoding of one code point
// and ICU's whole-string full lower-case mapping as the reference.
#include <gtest/gtest.h>
#include <unicode/ucasemap.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace vellgard::platform::text::testing {

inline std::string encode(char32_t c) {
  std::string s;
  if (c < 0x80) {
    s += static_cast<char>(c);
  } else if (c < 0x800) {
    s += static_cast<char>(0xC0 | (c >> 6));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    s += static_cast<char>(0xE0 | (c >> 12));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (c >> 18));
    s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  }
  return s;
}

// ICU's mapping of the whole string with `map` (opened for the root locale);
// an ICU failure is reported and gives the empty string.
inline std::string icu_lower(const UCaseMap* map, std::string_view s) {
  std::string out(s.size() * 3 + 8, '\0');
  UErrorCode err = U_ZERO_ERROR;
  const int32_t n = ucasemap_utf8ToLower(map, out.data(), static_cast<int32_t>(out.size()), s.data(),
                                         static_cast<int32_t>(s.size()), &err);
  EXPECT_TRUE(U_SUCCESS(err));
  out.resize(U_SUCCESS(err) ? static_cast<std::size_t>(n) : 0);
  return out;
}

}  // namespace vellgard::platform::text::testing
