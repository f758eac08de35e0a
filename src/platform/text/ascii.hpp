#pragma once
// ASCII-only helpers that need no Unicode data (header-only, so modules
// that do not link the text library can use them).
#include <cstddef>
#include <string>
#include <string_view>

namespace vellgard::platform::text {

// True when `text` equals `lower` with ASCII letters of `text` folded to
// lower case; `lower` must itself be lower case.
inline bool ascii_equals_lower(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// The ASCII letters of `text` in lower case; other bytes unchanged.
inline void ascii_lower_in_place(std::string& text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

// `text` with its ASCII letters in lower case; other bytes unchanged.
inline std::string ascii_lowered(std::string_view text) {
  std::string out(text);
  ascii_lower_in_place(out);
  return out;
}

// True when `a` and `b` are equal with ASCII letters compared without
// regard to case (either side in any case).
inline bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace vellgard::platform::text
