/*
 * Checks how a chat history is cut to a token budget: system messages are kept even past the
 * budget and placed first, then the newest other messages are taken while they fit, stopping at
 * the first that does not. The cases fit a model of 4 bytes per token, in which system text is
 * taken off the byte limit and each other message costs its joined text bytes plus 200. Every case
 * runs through both the copying and the moving form of trim_messages_to_budget, and
 * collect_system_messages is checked for order.
 */
#include "server/trim.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace vellgard::server {
namespace {

using types::ChatMessage;
using types::ContentPart;
using types::MessageContent;
using types::Role;

// Builds a message with only a role and plain text; the three trailing fields are left empty.
ChatMessage msg(Role role, std::string text) { return ChatMessage{role, MessageContent{std::move(text)}, {}, {}, {}}; }
// sys, usr and asst give messages of exactly `bytes` text bytes, so their cost is easy to work
// out.
ChatMessage sys(std::size_t bytes) { return msg(Role::System, std::string(bytes, 's')); }
ChatMessage usr(std::size_t bytes) { return msg(Role::User, std::string(bytes, 'u')); }
ChatMessage asst(std::size_t bytes) { return msg(Role::Assistant, std::string(bytes, 'a')); }

TEST(TrimMessagesToBudget, KeepsSystemMessagesAndTheNewestThatFit) {
  // Its joined text is empty, so it costs only the 200: a budget of 50 allows 200 bytes and it
  // just fits.
  ChatMessage image_only{Role::User, MessageContent{std::vector<ContentPart>{
                                         ContentPart{ContentPart::ImageUrl{types::ImageUrl{"http://x/a.png", {}}}}}},
                         {}, {}, {}};
  // Joins to "ab\ncd", 5 bytes, so it costs 205: budget 51 allows 204 bytes and drops it, budget
  // 52 allows 208 and keeps it.
  ChatMessage two_parts{Role::User,
                        MessageContent{std::vector<ContentPart>{ContentPart{ContentPart::Text{"ab"}},
                                                                ContentPart{ContentPart::Text{"cd"}}}},
                        {}, {}, {}};
  // Every field travels with the copy.
  ChatMessage tool = msg(Role::Tool, "result");
  // A tool message with every optional field set, so a kept copy that lost any of them would
  // compare unequal.
  tool.name = "n";
  tool.tool_call_id = "call_1";
  tool.tool_calls = std::vector<types::ToolCall>{{"id", "function", {"f", "{}"}}};

  struct Case {
    const char* name;
    std::vector<ChatMessage> messages;
    std::uint64_t budget;
    std::vector<std::size_t> kept;  // indices into messages, in result order
  };
  // Worked case "older messages after a misfit": budget 150 gives 600 bytes; the two newest cost
  // 210 each, 420 in all, then the 1000-byte message costs 1200 and ends the scan, so the 1-byte
  // message before it is skipped though it would fit.
  const std::vector<Case> cases = {
      {"all fit, in input order", {usr(100), asst(100), usr(100)}, 6144, {0, 1, 2}},
      {"newest does not fit", {usr(100), asst(100), usr(30000)}, 6144, {}},
      {"system message kept even beyond the budget", {sys(30000), usr(10)}, 6144, {0}},
      {"system messages first", {usr(1), sys(1), usr(1)}, 6144, {1, 0, 2}},
      {"older messages after a misfit are not considered", {usr(1), usr(1000), usr(10), usr(10)}, 150, {2, 3}},
      {"a total equal to the limit fits", {usr(200)}, 100, {0}},
      {"one byte over the limit", {usr(201)}, 100, {}},
      {"system text comes off the limit; UTF-8 counts bytes",
       {msg(Role::System, "xx"), msg(Role::User, "\xe6\x97\xa5\xe6\x9c\xac")}, 52, {0, 1}},
      {"the same one token short", {msg(Role::System, "xx"), msg(Role::User, "\xe6\x97\xa5\xe6\x9c\xac")}, 51, {0}},
      {"an image-only message costs 200", {image_only}, 50, {0}},
      {"joined part texts count their line feed", {two_parts}, 51, {}},
      {"the same with room for it", {two_parts}, 52, {0}},
      {"empty list", {}, 6144, {}},
      {"budget 0", {usr(0)}, 0, {}},
      // 2^62 tokens are 2^64 bytes: one more than 64 bits hold.
      {"a budget beyond 64 bits of bytes keeps everything", {sys(5), usr(10), tool}, std::uint64_t{1} << 62,
       {0, 1, 2}},
      {"the largest budget", {usr(10)}, std::numeric_limits<std::uint64_t>::max(), {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ChatMessage> expected;
    // Kept messages are copied in the listed order, so order is checked as well as selection.
    for (std::size_t i : c.kept) expected.push_back(c.messages[i]);
    EXPECT_EQ(trim_messages_to_budget(c.messages, c.budget), expected);
    // The moving form keeps the same messages; when it keeps none, the
    // list it was given is left whole.
    std::vector<ChatMessage> given = c.messages;
    EXPECT_EQ(trim_messages_to_budget(std::move(given), c.budget), expected);
    if (expected.empty()) {
      EXPECT_EQ(given, c.messages);
    }
  }
}

TEST(CollectSystemMessages, CopiesSystemMessagesInOrder) {
  const std::vector<ChatMessage> messages = {usr(1), sys(1), asst(1), msg(Role::System, "second")};
  const std::vector<ChatMessage> expected = {messages[1], messages[3]};
  // Only the two system messages come back, in their input order.
  EXPECT_EQ(collect_system_messages(messages), expected);
  EXPECT_TRUE(collect_system_messages(std::vector<ChatMessage>{usr(1)}).empty());
}

}  // namespace
}  // namespace vellgard::server
