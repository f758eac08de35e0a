#include <unicode/ucasemap.h>

#include <cstdint>
#include <cstring>
#include <memory>

#include "platform/text/text.hpp"

namespace vellgard::platform::text {
namespace {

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

inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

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

std::string icu_to_lower(std::string_view s) {
  const UCaseMap* map = root_case_map();
  if (map == nullptr || s.size() > static_cast<std::size_t>(INT32_MAX / 3)) {
    // Without ICU (or beyond its 32-bit lengths) the ASCII letters are still
    // mapped; nothing else changes.
    std::string out(s);
    for (char& c : out) c = ascii_lower(c);
    return out;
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
  if (U_FAILURE(err) && err != U_STRING_NOT_TERMINATED_WARNING) {
    std::string copy(s);
    for (char& c : copy) c = ascii_lower(c);
    return copy;
  }
  out.resize(static_cast<std::size_t>(len));
  return out;
}

}  // namespace

std::string to_lower(std::string_view s) {
  if (!is_ascii(s)) return icu_to_lower(s);
  std::string out(s.size(), '\0');
  for (std::size_t i = 0; i < s.size(); ++i) out[i] = ascii_lower(s[i]);
  return out;
}

}  // namespace vellgard::platform::text
