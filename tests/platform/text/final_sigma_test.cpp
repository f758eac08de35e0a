// The capital sigma's context: it lower-cases to final ς at the end of a
// word and to σ elsewhere, exactly as ICU's whole-string mapping does it.
#include <gtest/gtest.h>
#include <unicode/ucasemap.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>

#include "platform/text/text.hpp"
#include "platform/text/unicode_support.hpp"

namespace vellgard::platform::text {
namespace {

using testing::encode;

// Non-ASCII bytes as \xNN, so that a failing case can be read and copied.
std::string escaped(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char ch : s) {
    const auto b = static_cast<unsigned char>(ch);
    if (b >= 0x20 && b < 0x7F) {
      out += ch;
    } else {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    }
  }
  return out;
}

// ICU's whole-string full mapping in the root locale: the reference.
class FinalSigma : public ::testing::Test {
 protected:
  void SetUp() override {
    UErrorCode err = U_ZERO_ERROR;
    map_ = ucasemap_open("", 0, &err);
    ASSERT_TRUE(U_SUCCESS(err));
  }
  void TearDown() override { ucasemap_close(map_); }

  std::string icu_lower(std::string_view s) const {
    SCOPED_TRACE(escaped(s));
    return testing::icu_lower(map_, s);
  }

  UCaseMap* map_ = nullptr;
};

struct SigmaCase {
  const char* what;
  std::string input;
  std::string expected;
};

TEST_F(FinalSigma, ContextTable) {
  const SigmaCase cases[] = {
      {"word end", "ΟΔΟΣ", "οδος"},
      {"word middle", "ΑΣΤΡΟ", "αστρο"},
      {"alone", "Σ", "σ"},
      {"alone between spaces", " Σ ", " σ "},
      {"text start", "ΣΟΦΙΑ", "σοφια"},
      {"Greek words", "ΟΔΟΣ ΣΟΦΙΑΣ, ΟΔΥΣΣΕΥΣ.", "οδος σοφιας, οδυσσευς."},
      {"Greek with tonos", "ΈΡΩΣ ΚΌΣΜΟΣ", "έρως κόσμος"},
      {"after a small letter", "αΣ", "ας"},
      {"after a Latin letter", "AΣ", "aς"},
      {"after a combining mark", "Α\u0301Σ", "α\u0301ς"},
      {"after an apostrophe", "Α'Σ", "α'ς"},
      {"after a right single quote", "Α\u2019Σ", "α\u2019ς"},
      {"after a period", "Α.Σ", "α.ς"},
      {"after several case-ignorables", "Α\u0301'.\u00adΣ", "α\u0301'.\u00adς"},
      {"only case-ignorables before", "'.\u0301Σ", "'.\u0301σ"},
      {"cased and case-ignorable before", "\u0345Σ", "\u0345σ"},
      {"cased and case-ignorable after a letter", "Α\u0345Σ", "α\u0345ς"},
      {"after a space", "Α Σ", "α σ"},
      {"after a digit", "1Σ", "1σ"},
      {"after an uncased letter", "中Σ", "中σ"},
      {"after a letter that grows", "İΣ", "i\u0307ς"},
      {"after a supplementary letter", "\U00010400Σ", "\U00010428ς"},
      {"before an apostrophe and a letter", "ΑΣ'Α", "ασ'α"},
      {"before a combining mark and a letter", "ΑΣ\u0301Α", "ασ\u0301α"},
      {"before a period and a letter", "ΑΣ.Α", "ασ.α"},
      {"before a joiner and a letter", "ΑΣ\u200dΑ", "ασ\u200dα"},
      {"before a case-ignorable and a space", "ΑΣ. Α", "ας. α"},
      {"before a case-ignorable at the end", "ΑΣ'", "ας'"},
      {"before a cased case-ignorable", "ΑΣ\u0345", "ας\u0345"},
      {"before a digit", "ΑΣ1", "ας1"},
      {"before an uncased letter", "ΑΣ中", "ας中"},
      {"before a supplementary letter", "ΑΣ\U00010400", "ασ\U00010428"},
      {"before an emoji", "ΑΣ\U0001F600", "ας\U0001F600"},
      {"two sigmas", "ΣΣ", "σς"},
      {"two sigmas after a letter", "ΑΣΣ", "ασς"},
      {"two sigmas inside a word", "ΑΣΣΑ", "ασσα"},
      {"small sigmas stay", "σς", "σς"},
      {"Latin and Greek mixed", "HELLO ΚΑΛΗΜΕΡΑ ΦΙΛΟΣ!", "hello καλημερα φιλος!"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_lower(c.input), c.expected) << c.what << ": " << escaped(c.input);
    EXPECT_EQ(icu_lower(c.input), c.expected) << "reference disagrees with the table: " << c.what;
  }
}

// Every code point as a sigma's neighbour, in four contexts that together
// tell cased, case-ignorable and other apart on both sides. The segments are
// joined by spaces, which no context scan crosses.
TEST_F(FinalSigma, EveryCodePointAsNeighbour) {
  int mismatches = 0;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    const std::string n = encode(c);
    const std::string s = " " + n + "Σ A" + n + "Σ AΣ" + n + "b AΣ" + n + " ";
    if (to_lower(s) != icu_lower(s) && ++mismatches <= 10) {
      ADD_FAILURE() << "U+" << std::hex << static_cast<std::uint32_t>(c);
    }
  }
  EXPECT_EQ(mismatches, 0);
}

TEST_F(FinalSigma, RandomTextAgreesWithReference) {
  const std::string pieces[] = {
      "Σ", "Σ", "Σ", "Α", "Ο", "έ", "ω", "ς", "σ", "ΐ", "Ϊ", "A", "z", "İ", "ß", "K",
      "\u0301", "\u0308", "\u0345", "\u00ad", "\u200d", "'", "\u2019", ".", ":", " ", " ", ",",
      "1", "-", "中", "\U0001F600", "\U00010400", "\u1f88",
  };
  std::mt19937 rng(20240611);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1);
  std::uniform_int_distribution<int> length(0, 16);
  int mismatches = 0;
  for (int i = 0; i < 50000; ++i) {
    std::string s;
    for (int k = length(rng); k > 0; --k) s += pieces[pick(rng)];
    if (to_lower(s) != icu_lower(s) && ++mismatches <= 10) ADD_FAILURE() << escaped(s);
  }
  EXPECT_EQ(mismatches, 0);
}

TEST_F(FinalSigma, LongCaseIgnorableRuns) {
  const std::string run(100000, '\'');
  for (const std::string& s : {"Α" + run + "Σ" + run, "Α" + run + "Σ" + run + "Β", run + "Σ" + run + "Σ",
                               "ΑΣ" + run + "Σ" + run + "Σ" + run}) {
    EXPECT_EQ(to_lower(s), icu_lower(s));
  }
}

// Ill-formed UTF-8 near a sigma: the context scan must not read past it or
// decide on it; the text maps as the reference maps it.
TEST_F(FinalSigma, IllFormedTextNearASigma) {
  const std::string cases[] = {"ΑΣ\xff", "ΑΣ\xce", "ΑΣ'\xc0\x80", "\xff" "ΑΣ", "\xce\xa3\xce", "Α\x80Σ",
                               "ΑΣ\xed\xa0\x80"};
  for (const auto& s : cases) {
    EXPECT_EQ(to_lower(s), icu_lower(s)) << escaped(s);
  }
}

}  // namespace
}  // namespace vellgard::platform::text
