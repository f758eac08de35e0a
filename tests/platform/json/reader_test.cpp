/*
 * Tests the JSON reader. parse sorts numbers into unsigned, signed or double values and rejects
 * bad ones with fixed messages. Syntax errors carry a path, line and column in their display text,
 * and nesting is limited for parse but not for Reader::skip_value. to_f32 must match a correctly
 * rounding conversion bit for bit, and format_float and Error::display are checked. Strings must
 * read the same near the end of the input as they do with spare room after it.
 */
#include "platform/json/reader.hpp"
#include "platform/json/writer.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace vellgard::platform::json {
namespace {

// Integers that fit in 64 bits become uint64, or int64 when negative. Anything with a fraction or
// an exponent, or outside those ranges, becomes a double; e.g. "18446744073709551616" is one past
// the uint64 maximum and is held as 18446744073709551616.0.
TEST(JsonParse, NumbersAreClassifiedAsTheGenericValueHoldsThem) {
  struct Case {
    std::string text;
    Value expected;
  };
  const std::vector<Case> cases = {
      {"0", Value(std::uint64_t{0})},
      {"18446744073709551615", Value(std::uint64_t{18446744073709551615ULL})},
      {"18446744073709551616", Value(18446744073709551616.0)},
      {"-1", Value(std::int64_t{-1})},
      {"-9223372036854775808", Value(std::numeric_limits<std::int64_t>::min())},
      {"-9223372036854775809", Value(-9223372036854775809.0)},
      {"-0", Value(-0.0)},
      {"1.0", Value(1.0)},
      {"1e2", Value(100.0)},
      {"2.5E-3", Value(0.0025)},
      {"1e-400", Value(0.0)},
      {"0.1", Value(0.1)},
      {"123456789012345678901234567890", Value(1.2345678901234568e29)},
  };
  for (const Case& c : cases) {
    const auto v = parse(c.text);
    ASSERT_TRUE(v.has_value()) << c.text;
    EXPECT_EQ(*v, c.expected) << c.text;
  }
  // As doubles, -0.0 == 0.0, so the sign of the parsed "-0" is checked on its own.
  EXPECT_TRUE(std::signbit(*parse("-0")->get_if<double>()));

  // Overflow to infinity is an error, while underflow ("1e-400" above) quietly gives 0.0. An
  // exponent too long for any integer type is still reported as out of range, not as invalid.
  for (const char* bad : {"1e400", "-1e400", "1e99999999999999999999"}) {
    const auto v = parse(bad);
    ASSERT_FALSE(v.has_value()) << bad;
    EXPECT_EQ(v.error().message, "number out of range");
  }
  // Grammar errors after a number has started: a leading zero, a lone minus, or an empty fraction
  // or exponent.
  for (const char* bad : {"01", "-", "1.", "1.e5", "1e", "1e+", "-a"}) {
    const auto v = parse(bad);
    ASSERT_FALSE(v.has_value()) << bad;
    EXPECT_EQ(v.error().message, "invalid number") << bad;
  }
  // Text that cannot begin a number is not reported as a number error at all.
  for (const char* bad : {".5", "+1"}) EXPECT_EQ(parse(bad).error().message, "expected value") << bad;
}

TEST(JsonParse, StructureAndFailureTexts) {
  // The key "b" appears twice, but the object keeps one entry for it, so its size is 2.
  const auto v = parse(R"( {"b":[true,false,null],"a":"x","b":{"c":"\u00e9"}} )");
  ASSERT_TRUE(v.has_value());
  const Object& o = *v->get_if<Object>();
  ASSERT_EQ(o.size(), 2u);
  EXPECT_EQ(*o.find("a"), Value("x"));
  EXPECT_TRUE(o.find("b")->is_object());  // the later value replaced the array

  struct Case {
    std::string text;
    std::string display;
  };
  // The column is the 1-based byte position on the line where the error is seen, or of the last
  // character at end of input; e.g. "[1,]" fails at the "]" in column 4. Any prefix before the
  // colon is the path to the value being read, such as "[0]" or "a[0].b".
  const std::vector<Case> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {R"({"a")", "EOF while parsing an object at line 1 column 4"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {"[tru]", "[0]: expected ident at line 1 column 5"},
      {"[nul", "[0]: EOF while parsing a value at line 1 column 4"},
      {"[}", "[0]: expected value at line 1 column 2"},
      {R"(["abc)", "[0]: EOF while parsing a string at line 1 column 5"},
      {"{\"a\":[{\"b\":\n\"\\u12\"}]}", "a[0].b: invalid escape at line 2 column 7"},
      {"1 2", "trailing characters at line 1 column 3"},
  };
  for (const Case& c : cases) {
    const auto r = parse(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().display(), c.display) << c.text;
    // Each of these failures is also flagged as a syntax error.
    EXPECT_TRUE(r.error().is_syntax()) << c.text;
  }
}

TEST(JsonParse, NestingLimit) {
  // Builds n opening brackets followed by n closing ones, e.g. n = 2 gives "[[]]".
  auto nested = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  // 127 levels parse. The 128th opening bracket goes past the limit, and the error points at it in
  // column 128.
  EXPECT_TRUE(parse(nested(127)).has_value());
  const auto r = parse(nested(128));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "recursion limit exceeded");
  EXPECT_EQ(r.error().column, 128u);

  // Skipping has no limit and no native recursion.
  const std::string deep = std::string(100000, '[') + "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') +
                           "}" + std::string(100000, ']');
  // The input is 200000 arrays deep around an object. skip_value must consume all of it and leave
  // the offset at the end.
  Reader reader(deep);
  EXPECT_TRUE(reader.skip_value());
  EXPECT_EQ(reader.offset(), deep.size());
}

TEST(JsonF32, EveryTextGivesTheCorrectlyRoundedFloat) {
  // Short decimals take a shortcut; it must give the float that a correctly
  // rounding conversion gives, to the bit (signed zeros included), at the
  // edges of the shortcut and across the texts it takes.
  std::vector<std::string> texts = {
      "0",          "-0",         "0.0",          "-0.0",        "0.7",           "0.95",       "1.0",
      "2",          "100.5",      "16777215",     "16777216",    "16777217",      "1677721.5",  "0.0000000001",
      "0.00000000001", "1.0000000001", "0.1234567", "0.12345678", "-3.4028235e38", "3.5e38",    "1e-46",
      "123456789",  "0.30000001", "99999999999999999999", "-99999999999999999999.5", "1E2",  "2.5e-3",
  };
  // The seed is fixed, so the 20000 generated texts are the same on every run.
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  for (int i = 0; i < 20000; ++i) {
    // Linear congruential step; the fields used below are taken from the higher bits of the state.
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    // Shifting the 64-bit state right by 40 leaves 24 bits, so m is below 2^24 and exact in a
    // float's significand.
    const std::uint32_t m = static_cast<std::uint32_t>(state >> 40);  // below 2^24
    // Number of digits after the decimal point, from 0 to 11.
    const int fraction = static_cast<int>((state >> 20) % 12);
    std::string digits = std::to_string(m);
    if (fraction > 0) {
      // Pads with leading zeros so at least one digit stays before the point. E.g. m = 42 with
      // fraction 3 becomes "0042", then "0.042".
      if (digits.size() <= static_cast<std::size_t>(fraction)) {
        digits.insert(0, static_cast<std::size_t>(fraction) + 1 - digits.size(), '0');
      }
      digits.insert(digits.size() - static_cast<std::size_t>(fraction), ".");
    }
    // The lowest bit of the state picks the sign.
    texts.push_back((state & 1) != 0 ? "-" + digits : digits);
  }
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    Reader r(text);
    Number n;
    // read_number_text only scans the text into n; to_f32 does the conversion being tested.
    ASSERT_TRUE(r.read_number_text(n));
    float expected = 0;
    // from_chars into a float serves as the correctly rounded reference.
    const auto res = std::from_chars(text.data(), text.data() + text.size(), expected);
    // When from_chars reports out of range it leaves expected unset. The expected result is then
    // infinity, or zero for texts with a negative exponent, carrying the text's sign; e.g.
    // "3.5e38" gives +inf.
    if (res.ec == std::errc::result_out_of_range) expected = std::copysign(text.find("e-") == std::string::npos ? INFINITY : 0.0f, text[0] == '-' ? -1.0f : 1.0f);
    const float got = to_f32(n);
    // Bits are compared so that -0 and +0 count as different.
    std::uint32_t got_bits = 0, expected_bits = 0;
    std::memcpy(&got_bits, &got, 4);
    std::memcpy(&expected_bits, &expected, 4);
    EXPECT_EQ(got_bits, expected_bits) << got << " " << expected;
  }
}

// In these cases format_float writes whole numbers with ".0" in plain decimal at 1e-5 and up to
// 1e15. At 1e-7 and 1e16 it switches to exponent form with no "+" sign, e.g. 1e16 gives "1e16".
TEST(JsonFloatForm, ShortestDigitsInTheDescriptionForm) {
  const std::vector<std::pair<double, std::string>> cases = {
      {100.0, "100.0"},   {1.5, "1.5"},       {0.0, "0.0"},         {-0.0, "-0.0"},
      {0.1, "0.1"},       {1e-5, "0.00001"},  {1e-7, "1e-7"},       {1.5e-7, "1.5e-7"},
      {1e15, "1000000000000000.0"},            {1e16, "1e16"},       {1.5e300, "1.5e300"},
      {123.456, "123.456"}, {-2.5, "-2.5"},   {18446744073709551616.0, "1.8446744073709552e19"},
  };
  for (const auto& [d, text] : cases) EXPECT_EQ(format_float(d), text) << d;
}

TEST(JsonError, DisplayLeavesOutEmptyAndUnknownOnlyPaths) {
  // An Error with only a message, line and column displays as "message at line L column C".
  Error e;
  e.message = "trailing comma";
  e.line = 2;
  e.column = 7;
  EXPECT_EQ(e.display(), "trailing comma at line 2 column 7");
  // A path flagged as unknown-only is left out of the display. The same "?" inside a longer path,
  // with the flag off, is shown.
  e.path = "?";
  e.path_unknown_only = true;
  EXPECT_EQ(e.display(), "trailing comma at line 2 column 7");
  e.path = "messages[0].?";
  e.path_unknown_only = false;
  EXPECT_EQ(e.display(), "messages[0].?: trailing comma at line 2 column 7");

  // A key that is itself "?" is a real path.
  const auto r = parse(R"({"?":[1,]})");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "?: trailing comma at line 1 column 9");
}

// Short strings are read in 16-byte blocks when the input has room for
// one: every text, as a key and as a value, at every length and so at
// every distance from the end, reads (or fails) as it does with room to
// spare after the document.
TEST(JsonParse, StringsReadTheSameWhereverTheyEnd) {
  // A mix of ASCII, multi-byte, escaped, control and invalid bytes, plus a quote that ends the
  // string early.
  const std::vector<std::string> pieces = {"a", "~", "\x7f", "\xc3\xa9", "\\n", "\\u00e9", "\x01", "\xff", "\""};
  const auto display = [](const Result<Value, Error>& r) {
    // Turns success and failure into text, so one comparison covers the value, or the message,
    // position and syntax flag.
    return r ? to_string(*r) : "failure: " + r.error().display() + (r.error().is_syntax() ? " (syntax)" : "");
  };
  // Trailing blanks after a value are allowed, so the padded document must give exactly the same
  // result.
  const std::string room(40, ' ');
  for (const std::string& piece : pieces) {
    for (std::size_t n = 0; n <= 20; ++n) {
      std::string text = std::string(n, 'k');
      // Puts the piece in the middle of n 'k's, so across n = 0..20 it ends up at many distances
      // from the end of the document.
      text.insert(n / 2, piece);
      for (const std::string& doc :
           {"{\"" + text + "\":1}", "{\"k\":\"" + text + "\"}", "[\"" + text + "\"]", "{\"" + text + "\":tru}"}) {
        EXPECT_EQ(display(parse(doc)), display(parse(doc + room))) << doc;
      }
    }
  }
  EXPECT_EQ(display(parse(R"({"role":tru})")), "failure: role: expected ident at line 1 column 12 (syntax)");
  // Column 4 is the raw control byte inside the key.
  EXPECT_EQ(display(parse("{\"r\x01\":1}")),
            "failure: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4 (syntax)");
}

}  // namespace
}  // namespace vellgard::platform::json
