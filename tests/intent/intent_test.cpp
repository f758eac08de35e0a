/*
 * Checks the keyword classifier and the Intent name mapping. classify_fast reads only the latest
 * user message and lower-cases its text with full Unicode mapping. It then tries keyword rows in a
 * fixed order, and the first row with a hit decides the intent, confidence and reasoning; no user
 * text gives one fallback and no hit gives another. The keyword tables are restated here, and a
 * seeded random test compares the classifier with a plain row-by-row search. The Intent tests pin
 * each name's index and how from_name upper-cases before an exact comparison.
 */
#include "intent/intent.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "platform/text/text.hpp"

namespace vellgard::intent {
namespace {

using types::ChatMessage;
using types::ContentPart;
using types::MessageContent;
using types::Role;

// The three trailing optional fields of ChatMessage are left empty; only role and content matter
// to classify_fast.
ChatMessage message(Role role, MessageContent content) { return ChatMessage{role, std::move(content), {}, {}, {}}; }
ChatMessage user(std::string text) { return message(Role::User, MessageContent{std::move(text)}); }
ContentPart text_part(std::string t) { return ContentPart{ContentPart::Text{std::move(t)}}; }
ContentPart image_part(std::string url) { return ContentPart{ContentPart::ImageUrl{types::ImageUrl{std::move(url), {}}}}; }
ChatMessage user_parts(std::vector<ContentPart> parts) { return message(Role::User, MessageContent{std::move(parts)}); }

// There is no sub_intent field because expect_result requires the fast classifier to leave it
// unset.
struct Expected {
  Intent intent;
  float confidence;
  std::string reasoning;
};

// Confidence is compared exactly, which holds because both sides come from the same float
// literals.
void expect_result(const IntentClassification& got, const Expected& want) {
  EXPECT_EQ(got.intent, want.intent);
  EXPECT_EQ(got.confidence, want.confidence);
  EXPECT_EQ(got.reasoning, want.reasoning);
  EXPECT_FALSE(got.sub_intent.has_value());
}

// Both fallbacks carry confidence 0.3 and differ only in reasoning: kNoUser when the latest user
// message has no text, kNoMatch when it has text but no keyword hits.
const Expected kNoUser{Intent::Unknown, 0.3f, "No user message found"};
const Expected kNoMatch{Intent::Unknown, 0.3f, "No patterns matched, using default"};

struct KeywordRow {
  Expected result;
  std::vector<std::string> keywords;
};

// The keyword lists in test order, written out independently of the
// classifier's own tables.
const std::vector<KeywordRow>& keyword_rows() {
  // Row order is the priority order: a text holding keywords of several rows takes the first row,
  // so "how many" in the shell row beats every later row. Trailing blanks are part of a keyword,
  // so "run " needs a blank after it.
  static const std::vector<KeywordRow> rows = {
      {{Intent::Shell, 0.8f, "Matched shell-related keywords"},
       {"list the", "show files", "ls ", "dir ", "find ", "grep ", "count files", "how many", "search for",
        "look for", "run ", "execute ", "build", "compile", "test"}},
      {{Intent::Meta, 0.9f, "Matched meta-question keywords"},
       {"who are you", "what are you", "about you", "your name", "your capabilities", "limitations"}},
      {{Intent::SimpleCode, 0.7f, "Matched simple code keywords"},
       {"fix ", "error in", "syntax", "regex", "how do i ", "what is the ", "what does", "help me ", "one-liner",
        "shorten", "simplify"}},
      {{Intent::Debug, 0.75f, "Matched debug/error keywords"},
       {"error", "exception", "stack trace", "crash", "bug", "failed to", "not working", "why is it", "debug"}},
      {{Intent::Vision, 0.8f, "Matched vision-related keywords"},
       {"screenshot", "image", "picture", "photo", "diagram", "look at this", "see attached", "see the"}},
      {{Intent::Review, 0.7f, "Matched review/analysis keywords"},
       {"review", "audit", "security", "performance", "analyze", "check ", "assess", "evaluate"}},
      {{Intent::Architecture, 0.7f, "Matched architecture/design keywords"},
       {"design", "refactor", "architecture", "improve", "restructure", "pattern", "new feature", "implement",
        "plan "}},
      {{Intent::Exploration, 0.7f, "Matched exploration/understanding keywords"},
       {"how does", "how does this work", "where is", "find where", "understand", "explain", "document",
        "show me the"}},
  };
  return rows;
}

// Only a to z change, so the UTF-8 bytes of other letters pass through untouched.
std::string ascii_upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// Each keyword must select its row when it stands alone. It must do so again in capitals, glued to
// non-ASCII letters and placed in a text part after an image. This shows that matching is a plain
// substring search on lowered text and that image parts are skipped.
TEST(ClassifyFast, EveryKeywordDecidesItsRow) {
  for (const auto& row : keyword_rows()) {
    for (const auto& kw : row.keywords) {
      SCOPED_TRACE(kw);
      // "find where" holds "find ", which the first row tests long before.
      const Expected& want = kw == "find where" ? keyword_rows()[0].result : row.result;
      const std::vector<ChatMessage> alone = {user(kw)};
      expect_result(classify_fast(alone), want);
      // In capitals, between non-ASCII letters, in a text part after an image.
      const std::vector<ChatMessage> embedded = {
          user_parts({image_part("u"), text_part("\xc3\x84" + ascii_upper(kw) + "\xc3\x84")})};
      expect_result(classify_fast(embedded), want);
    }
  }
}

TEST(ClassifyFast, MessageSelectionEmptinessAndOrder) {
  const auto system = [](std::string t) { return message(Role::System, MessageContent{std::move(t)}); };
  const auto assistant = [](std::string t) { return message(Role::Assistant, MessageContent{std::move(t)}); };
  struct Case {
    const char* name;
    std::vector<ChatMessage> messages;
    Expected want;
  };
  // "a blank" is text, so it gives kNoMatch rather than kNoUser. "the latest" hits "test" inside a
  // longer word. "Show me the files" holds no keyword of rows 0 to 6, so "show me the" picks
  // exploration. "error in" in row 2 beats "error" in row 3.
  const std::vector<Case> cases = {
      {"empty list", {}, kNoUser},
      {"no user message", {system("run the tests"), assistant("run the build")}, kNoUser},
      {"latest user message decides", {user("run x"), assistant("ok"), user("who are you"), assistant("test")},
       keyword_rows()[1].result},
      {"empty text", {user("run x"), user("")}, kNoUser},
      {"empty part list", {user_parts({})}, kNoUser},
      {"a blank", {user(" ")}, kNoMatch},
      {"an empty text part", {user_parts({text_part("")})}, kNoMatch},
      {"only an image", {user_parts({image_part("https://x/SCREENSHOT.png")})}, kNoMatch},
      {"capitals lowered first", {user("Please RUN the tests")}, keyword_rows()[0].result},
      {"trailing blank is part of the keyword", {user("please run")}, kNoMatch},
      {"a line feed is not a blank", {user("ls\nfoo")}, kNoMatch},
      {"inside longer words", {user("the latest")}, keyword_rows()[0].result},
      {"no earlier row occurs", {user("Show me the files")}, keyword_rows()[7].result},
      {"meta before simple code and debug", {user("Who are you? There is an error in my code")},
       keyword_rows()[1].result},
      {"error in before error", {user("There is an error in line 3")}, keyword_rows()[2].result},
      {"debug", {user("Error: crash")}, keyword_rows()[3].result},
      {"how many wins over everything", {user("explain how many errors crash")}, keyword_rows()[0].result},
      {"parts joined by a line feed", {user_parts({text_part("List"), text_part("the files")})}, kNoMatch},
      {"a keyword within one part", {user_parts({text_part("x"), text_part("a regex?")})}, keyword_rows()[2].result},
      // KELVIN SIGN lower-cases to an ASCII k.
      {"full Unicode lower-casing", {user("CHEC\xe2\x84\xaa this")}, keyword_rows()[5].result},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_result(classify_fast(c.messages), c.want);
  }
}

// The classifier searches all lists in one pass; it must agree with testing
// each keyword in table order on texts dense with near misses.
TEST(ClassifyFast, AgreesWithTestingEachKeywordInOrder) {
  // The pieces are separators, non-ASCII letters and single letters. For each keyword they also
  // include its capitals and three fragments: last character dropped, first dropped, and the first
  // two. Random joins of these produce many near misses and matches that span pieces.
  std::vector<std::string> pieces = {" ", "\n", "-", "'", "\xc3\x89", "\xce\xa3", "x", "e", "s", "t", "i", "o"};
  for (const auto& row : keyword_rows()) {
    for (const auto& kw : row.keywords) {
      pieces.push_back(ascii_upper(kw));
      pieces.push_back(kw.substr(0, kw.size() - 1));
      pieces.push_back(kw.substr(1));
      pieces.push_back(kw.substr(0, 2));
    }
  }
  // Lowers once and tests each keyword in row order, returning the first row that occurs; this is
  // the rule the one-pass search must reproduce.
  const auto reference = [](const std::string& text) {
    const std::string lower = platform::text::to_lower(text);
    for (const auto& row : keyword_rows()) {
      for (const auto& kw : row.keywords) {
        if (lower.find(kw) != std::string::npos) return row.result;
      }
    }
    return kNoMatch;
  };
  // A fixed seed makes the 5000 texts the same on every run, so a reported failing text can be
  // replayed.
  std::mt19937 rng(12345);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> length(1, 12);
  int matched = 0;
  for (int i = 0; i < 5000; ++i) {
    std::string text;
    for (int n = length(rng); n > 0; --n) text += pieces[pick(rng)];
    const std::vector<ChatMessage> messages = {user(text)};
    const IntentClassification got = classify_fast(messages);
    const Expected want = reference(text);
    // Intent and reasoning together identify the row; ASSERT stops at the first disagreement and
    // prints the text.
    ASSERT_EQ(got.intent, want.intent) << text;
    ASSERT_EQ(got.reasoning, want.reasoning) << text;
    matched += want.intent != Intent::Unknown;
  }
  // The texts cover hits of every kind as well as misses.
  EXPECT_GT(matched, 1000);
  EXPECT_LT(matched, 4900);
}

// The listed order is the value order 0 to 8, with Unknown last; Unknown is also the value of a
// default-constructed Intent. name and from_name round-trip each entry.
TEST(Intent, NamesInIndexOrder) {
  const std::vector<std::pair<Intent, std::string>> names = {
      {Intent::Shell, "SHELL"},     {Intent::SimpleCode, "SIMPLE_CODE"}, {Intent::Debug, "DEBUG"},
      {Intent::Architecture, "ARCHITECTURE"}, {Intent::Exploration, "EXPLORATION"}, {Intent::Review, "REVIEW"},
      {Intent::Meta, "META"},       {Intent::Vision, "VISION"},          {Intent::Unknown, "UNKNOWN"}};
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(names[i].first.value()), i);
    EXPECT_EQ(names[i].first.name(), names[i].second);
    EXPECT_EQ(Intent::from_name(names[i].second), names[i].first);
  }
  EXPECT_EQ(Intent(), Intent::Unknown);
}

// from_name upper-cases the whole string with full Unicode mapping and then needs an exact match:
// no trimming and no other separators, though SIMPLECODE is accepted alongside SIMPLE_CODE. Any
// miss, including a stray 0xFF byte, gives Unknown, which the name UNKNOWN also yields.
TEST(Intent, FromNameUpperCasesThenComparesExactly) {
  const std::vector<std::pair<std::string, Intent>> cases = {
      {"review", Intent::Review},
      {"Shell", Intent::Shell},
      {"simple_code", Intent::SimpleCode},
      {"SimpleCode", Intent::SimpleCode},
      {"SIMPLECODE", Intent::SimpleCode},
      {"architecture", Intent::Architecture},
      {"SIMPLE-CODE", Intent::Unknown},
      {"META ", Intent::Unknown},
      {" SHELL", Intent::Unknown},
      {"", Intent::Unknown},
      {"unknown", Intent::Unknown},
      {"SHELLS", Intent::Unknown},
      {"architectures", Intent::Unknown},
      // Full Unicode mapping: long s becomes S, dotless i becomes I.
      {"\xc5\xbfhell", Intent::Shell},
      {"v\xc4\xb1s\xc4\xb1on", Intent::Vision},
      {"simplecod\xc3\xa9", Intent::Unknown},
      // Full-width letters upper-case to full-width capitals.
      {"\xef\xbd\x93\xef\xbd\x88\xef\xbd\x85\xef\xbd\x8c\xef\xbd\x8c", Intent::Unknown},
      {"\xff" "SHELL", Intent::Unknown},
  };
  for (const auto& [name, want] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Intent::from_name(name), want);
  }
}

}  // namespace
}  // namespace vellgard::intent
