#include <gtest/gtest.h>
#include <unicode/ucasemap.h>

#include <clocale>
#include <cstdlib>
#include <string>

#include "platform/text/text.hpp"
#include "platform/text/unicode_support.hpp"

namespace vellgard::platform::text {
namespace {

using testing::encode;
using testing::icu_lower;

struct LowerCase {
  std::string input;
  std::string expected;
};

TEST(ToLower, FullMappingWithFinalSigma) {
  const LowerCase cases[] = {
      {"", ""},
      {"Hello, WORLD 123 [@`{]", "hello, world 123 [@`{]"},
      {"\xc3\x89T\xc3\x89", "\xc3\xa9t\xc3\xa9"},                       // ÉTÉ -> été
      {"\xc4\xb0stanbul", "i\xcc\x87stanbul"},                         // U+0130 -> i + U+0307 (longer)
      {"I", "i"},                                                      // never dotless ı
      {"\xce\x9f\xce\xa3", "\xce\xbf\xcf\x82"},                        // ΟΣ -> ος (final)
      {"\xce\xa3", "\xcf\x83"},                                        // Σ alone -> σ
      {"\xce\xa3\xce\x9f", "\xcf\x83\xce\xbf"},                        // ΣΟ -> σο
      {"\xce\x9f\xce\xa3 X", "\xce\xbf\xcf\x82 x"},                    // final before a space
      {"\xce\x9f\xce\xa3.", "\xce\xbf\xcf\x82."},
      {"\xe2\x84\xaa", "k"},                                           // KELVIN SIGN -> k
      {"\xe4\xb8\xad\xe6\x96\x87 ABC", "\xe4\xb8\xad\xe6\x96\x87 abc"},  // uncased text copied
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_lower(c.input), c.expected) << c.input;
  }
}

TEST(ToLower, IgnoresTheProcessLocale) {
  // A Turkish environment must not turn I into a dotless i.
  ::setenv("LANG", "tr_TR.UTF-8", 1);
  ::setenv("LC_ALL", "tr_TR.UTF-8", 1);
  EXPECT_EQ(to_lower("I \xc3\x89"), "i \xc3\xa9");
  ::unsetenv("LC_ALL");
  ::unsetenv("LANG");
}

TEST(ToLower, InvalidUtf8DoesNotCrashAndKeepsAsciiMapping) {
  const std::string bad[] = {"\xff", "AB\xc3", "\xed\xa0\x80Z", std::string("A\0B", 3)};
  for (const auto& s : bad) {
    const std::string out = to_lower(s);
    EXPECT_EQ(out.find_first_of("ABZ"), std::string::npos) << out;
  }
  EXPECT_EQ(to_lower(std::string("A\0B", 3)), std::string("a\0b", 3));
}

TEST(ToLower, TextThatGrowsByHalf) {
  // U+0130 grows from two bytes to three: the largest growth there is. With
  // a capital sigma in front the sigma's context is looked up as well.
  for (const std::string prefix : {"", "\xce\xa3"}) {
    std::string in = prefix, expected = prefix.empty() ? "" : "\xcf\x83";
    for (int i = 0; i < 1000; ++i) {
      in += "\xc4\xb0";
      expected += "i\xcc\x87";
    }
    EXPECT_EQ(to_lower(in), expected);
  }
}

TEST(ToLower, AgreesWithTheFullMappingForEveryCodePoint) {
  UErrorCode err = U_ZERO_ERROR;
  UCaseMap* map = ucasemap_open("", 0, &err);
  ASSERT_TRUE(U_SUCCESS(err));
  std::string all;
  int mismatches = 0;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    // Between cased letters, so that any context rule would show.
    const std::string s = "A" + encode(c) + "b";
    if (to_lower(s) != icu_lower(map, s) && ++mismatches <= 10) {
      ADD_FAILURE() << "U+" << std::hex << static_cast<std::uint32_t>(c);
    }
    if (c != 0x03A3) all += encode(c);
  }
  EXPECT_EQ(mismatches, 0);
  EXPECT_EQ(to_lower(all), icu_lower(map, all));
  ucasemap_close(map);
}

}  // namespace
}  // namespace vellgard::platform::text
