#include <gtest/gtest.h>

#include <string>

#include "platform/text/text.hpp"

namespace vellgard::platform::text {
namespace {

struct QuoteCase {
  std::string input;
  std::string expected;
};

TEST(DebugQuote, EscapesByRule) {
  using namespace std::string_literals;
  const QuoteCase cases[] = {
      {"", R"("")"},
      {"server.bind must not be empty", R"("server.bind must not be empty")"},
      {"it's", R"("it's")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\t\r\n", R"("\t\r\n")"},
      {"a\0b"s, R"("a\0b")"},
      {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},                 // precomposed é is printable
      {"e\xcc\x81", R"("e\u{301}")"},                       // combining acute: Grapheme_Extend
      {"a\xc2\xa0" "b", R"("a\u{a0}b")"},                   // no-break space (Zs)
      {"\xc2\xad", R"("\u{ad}")"},                          // soft hyphen (Cf)
      {"\xe2\x80\x8b", R"("\u{200b}")"},                    // zero width space (Cf)
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u{2028}\u{2029}")"},  // Zl, Zp
      {"\xee\x80\x80", R"("\u{e000}")"},                    // private use
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},         // emoji is printable
      {"\xe4\xb8\xad", "\"\xe4\xb8\xad\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(debug_quote(c.input), c.expected) << c.expected;
  }
}

TEST(DebugQuote, InvalidUtf8BytesAreEscapedOneByOne) {
  // Only bytes that are not part of a valid sequence are escaped: in "\xc3(" the lead byte becomes
  // \x{c3} and "(" stays as it is.
  const QuoteCase cases[] = {
      {"\xff", R"("\x{ff}")"},
      {"a\xc3", R"("a\x{c3}")"},                        // truncated at end
      {"\xc3(", R"("\x{c3}(")"},                        // bad continuation
      {"\xc0\xaf", R"("\x{c0}\x{af}")"},                // overlong
      {"\xed\xa0\x80", R"("\x{ed}\x{a0}\x{80}")"},      // encoded surrogate
      {"\xf4\x90\x80\x80", R"("\x{f4}\x{90}\x{80}\x{80}")"},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(debug_quote(c.input), c.expected) << c.expected;
  }
}

TEST(DebugQuote, AppendsToExistingText) {
  std::string out = "NotFound(";
  append_debug_quote(out, "x\n");
  out += ")";
  // The prefix and suffix are kept, so only "x\n" is quoted, giving NotFound("x\n").
  EXPECT_EQ(out, R"(NotFound("x\n"))");
}

}  // namespace
}  // namespace vellgard::platform::text
