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

// `text` with its ASCII letters in lower case; other bytes unchanged.
inline std::string ascii_lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace vellgard::platform::text
