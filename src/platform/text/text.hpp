#pragma once
// Text helpers shared by the error types and the message-text operations.
#include <string>
#include <string_view>

namespace vellgard::platform::text {

// The debug form of a text: the text in double quotes, with backslash,
// double quote, tab, carriage return, line feed and NUL written as backslash
// escapes (\\ \" \t \r \n \0), and every other non-printable character and
// every character with the Unicode property Grapheme_Extend written as
// \u{hex} (lower-case hexadecimal, no leading zeros). A single quote is not
// escaped. Invalid UTF-8 bytes are written as \x{hex} escapes of the byte.
std::string debug_quote(std::string_view s);
void append_debug_quote(std::string& out, std::string_view s);

// Unicode default full lower-case mapping of UTF-8 text, with the
// final-sigma rule; root locale. ASCII-only input takes a fast path that
// makes no ICU call.
std::string to_lower(std::string_view s);

}  // namespace vellgard::platform::text
