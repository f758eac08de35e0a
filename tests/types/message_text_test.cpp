/*
 * Checks how MessageContent turns plain text or a list of parts into one text: text parts are
 * joined with a line feed between them and image parts add nothing. text, text_size, write_text,
 * fmt formatting and contains are all held to that same joined text. to_lower is checked to lower
 * only text parts and to leave its source unchanged.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "types/chat.hpp"
#include "types/message_text.hpp"

namespace vellgard::types {
namespace {

ContentPart text_part(std::string t) { return ContentPart{ContentPart::Text{std::move(t)}}; }
ContentPart image_part(std::string url, std::optional<std::string> detail = std::nullopt) {
  return ContentPart{ContentPart::ImageUrl{ImageUrl{std::move(url), std::move(detail)}}};
}
MessageContent plain(std::string s) { return MessageContent{std::move(s)}; }
MessageContent parts(std::vector<ContentPart> p) { return MessageContent{std::move(p)}; }

// An image between two text parts adds no separator of its own: A, image, B gives "A\nB". Empty
// text parts still take their line feed.
TEST(MessageText, TextJoinsTextPartsAndContainsSearchesTheJoinedText) {
  struct Case {
    MessageContent content;
    std::string text;
    std::vector<std::pair<std::string, bool>> needles;
  };
  const std::vector<Case> cases = {
      {plain(""), "", {{"", true}, {"a", false}}},
      {plain("Run ls -la"), "Run ls -la", {{"ls", true}, {"run", false}, {"Run ls -la!", false}}},
      {parts({text_part("A"), image_part("u"), text_part("B")}), "A\nB", {{"A\nB", true}, {"AB", false}}},
      {parts({image_part("u"), image_part("v")}), "", {{"", true}, {"u", false}}},
      {parts({}), "", {{"", true}}},
      {parts({text_part(""), text_part("x")}), "\nx", {{"\nx", true}}},
      {parts({text_part("x"), text_part("")}), "x\n", {{"x\n", true}}},
      {parts({text_part("ab"), text_part("cd")}), "ab\ncd", {{"bc", false}, {"b\nc", true}, {"cd", true}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.content.text(), c.text);
    EXPECT_EQ(c.content.text_size(), c.text.size()) << c.text;
    // write_text appends to what the string already holds rather than replacing it.
    std::string written = "pre:";
    c.content.write_text(written);
    EXPECT_EQ(written, "pre:" + c.text);
    EXPECT_EQ(fmt::format("[{}]", c.content), "[" + c.text + "]");
    // contains is case-sensitive and sees the separators, so "bc" is not found in "ab\ncd"; the
    // empty needle is found in every content.
    for (const auto& [needle, found] : c.needles) {
      EXPECT_EQ(c.content.contains(needle), found) << c.text << " / " << needle;
    }
  }
}

TEST(MessageText, ToLowerKeepsVariantAndImageParts) {
  // Final sigma after a letter, ordinary sigma alone, U+0130 grows.
  EXPECT_EQ(plain("\xce\x9f\xce\xa3").to_lower(), plain("\xce\xbf\xcf\x82"));
  EXPECT_EQ(plain("\xce\xa3").to_lower(), plain("\xcf\x83"));
  // U+0130 lowers to i plus a combining dot, so three bytes grow to four.
  EXPECT_EQ(plain("\xc4\xb0Z").to_lower(), plain("i\xcc\x87z"));

  // Upper-case URLs and the detail value belong to image parts, which lowering leaves as they are.
  const MessageContent original = parts({text_part("Fix The BUG"), image_part("https://X.test/IMG.PNG"),
                                         image_part("https://Y/A", "HIGH"), text_part("")});
  const MessageContent lowered = original.to_lower();
  EXPECT_EQ(lowered, parts({text_part("fix the bug"), image_part("https://X.test/IMG.PNG"),
                            image_part("https://Y/A", "HIGH"), text_part("")}));
  const auto& img = std::get<ContentPart::ImageUrl>(std::get<1>(lowered.value)[1].value);
  // Part 1 never had a detail, and lowering does not add one.
  EXPECT_FALSE(img.image_url.detail.has_value());
  // The trailing empty text part still adds its line feed.
  EXPECT_EQ(original.text(), "Fix The BUG\n");  // the original is untouched
  EXPECT_FALSE(lowered.contains("Fix"));
  EXPECT_TRUE(lowered.contains("fix"));
}

}  // namespace
}  // namespace vellgard::types
