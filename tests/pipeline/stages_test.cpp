/*
 * Tests the pipeline stages directly, with no server started. Covered are truncate_lines and
 * compress_messages, which cuts user text with it, then is_decorative_image and run_image_stage,
 * which decides per image with it, and finally plan_commands. The lines and header helpers build
 * expected texts, so each case states only a line count and a limit. Chat messages are built with
 * the helpers from the fake model header.
 */
#include "pipeline/stages.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "llm/fake_model.hpp"

namespace vellgard::pipeline {
namespace {

using testing::assistant;
using testing::image_part;
using testing::message;
using testing::text_part;
using testing::user;
using testing::user_parts;
using types::ChatMessage;
using types::MessageContent;
using types::Role;

// "l1\nl2\n...ln", with a final line feed when asked.
std::string lines(int n, bool final_feed = false) {
  // Lines are joined by a single line feed, so n lines hold n-1 feeds unless the final one is
  // asked for.
  std::string out;
  for (int i = 1; i <= n; ++i) {
    if (i > 1) out += '\n';
    out += "l" + std::to_string(i);
  }
  if (final_feed) out += '\n';
  return out;
}

// The text truncate_lines puts before a cut: the total piece count and how many pieces follow.
std::string header(std::uint64_t pieces, std::uint64_t shown) {
  return "[Output truncated: " + std::to_string(pieces) + " lines -> showing first " + std::to_string(shown) + "]\n";
}

TEST(TruncateLines, CountsPiecesBetweenLineFeeds) {
  struct Case {
    std::string text;
    std::uint64_t limit;
    std::string expected;
  };
  // Pieces are the text split at every line feed, so n feeds give n+1 pieces, and 20 lines with a
  // final feed are 21 pieces, one over a limit of 20. The header appears only when the count
  // exceeds the limit, and kept pieces get their feed back. An empty text is one piece, so limit 0
  // cuts it to the header alone, while "\n" at limit 1 gives header(2, 1) plus one feed.
  const Case cases[] = {
      {lines(20), 20, lines(20)},
      {lines(21), 20, header(21, 20) + lines(20, true)},
      // A final line feed leaves an empty last piece.
      {lines(20, true), 20, header(21, 20) + lines(20, true)},
      {lines(19, true), 20, lines(19, true)},
      {"", 0, header(1, 0)},
      {"a\nb", 0, header(2, 0)},
      {"", 1, ""},
      {"\n", 1, header(2, 1) + "\n"},
      {"\n\n\n", 2, header(4, 2) + "\n\n"},
      // Carriage returns stay inside the pieces.
      {"a\r\nb\r\nc\r\n", 2, header(4, 2) + "a\r\nb\r\n"},
      {"one line\rwith a return", 1, "one line\rwith a return"},
      {lines(3), std::numeric_limits<std::uint64_t>::max(), lines(3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.limit << " " << ::testing::PrintToString(c.text));
    EXPECT_EQ(truncate_lines(c.text, c.limit), c.expected);
  }
}

TEST(CompressMessages, CutsUserMessagesOnlyAndKeepsTheirImages) {
  ChatMessage named = user(lines(3));
  named.name = "bob";
  named.tool_calls = std::vector<types::ToolCall>{{"call-1", "function", {"f", "{}"}}};
  ChatMessage tool = message(Role::Tool, MessageContent{std::vector<types::ContentPart>{text_part(lines(9))}});
  tool.tool_call_id = "call-1";
  // Covers a named user message with tool calls, parts mixing text and images, image-only parts,
  // several text parts, and long system, assistant and tool texts that must stay as they are.
  const std::vector<ChatMessage> input = {
      message(Role::System, MessageContent{lines(5)}),
      named,
      user_parts({text_part("describe this"), image_part("http://x/a.png")}),
      user_parts({image_part("http://x/a.png")}),
      user_parts({text_part("a\nb"), text_part("c")}),
      user_parts({image_part("http://x/1.png"), text_part("a\nb"), image_part("http://x/2.png"), text_part("c")}),
      assistant(lines(500)),
      message(Role::Assistant, MessageContent{std::vector<types::ContentPart>{image_part("http://x/b.png")}}),
      tool,
  };
  config::TextCompressionConfig config;
  // A limit of 2 makes every three-piece user text exceed it.
  config.max_files_in_listing = 2;
  const auto out = compress_messages(config, input);
  ASSERT_TRUE(out);

  ChatMessage named_out = named;
  named_out.content = MessageContent{header(3, 2) + "l1\nl2\n"};
  // Text parts are joined with a line feed before cutting, so "a\nb" and "c" make three pieces; a
  // parts message holding only text comes back as plain string content. Text under the limit, such
  // as "describe this", is left as it was.
  const std::vector<ChatMessage> expected = {
      input[0],
      named_out,
      // Images stay: the cut text takes the place of the first text part.
      input[2],
      input[3],
      user(header(3, 2) + "a\nb\n"),
      user_parts({image_part("http://x/1.png"), text_part(header(3, 2) + "a\nb\n"), image_part("http://x/2.png")}),
      input[6],
      input[7],
      input[8],
  };
  EXPECT_EQ(*out, expected);
}

TEST(CompressMessages, LimitZeroLeavesOnlyTheHeader) {
  config::TextCompressionConfig config;
  config.max_files_in_listing = 0;
  const std::vector<ChatMessage> input = {user(""), user("x"), assistant("")};
  const auto out = compress_messages(config, input);
  ASSERT_TRUE(out);
  // With limit 0 any user text, even an empty one, becomes only the header for its one piece; the
  // empty assistant text stays unchanged.
  EXPECT_EQ(*out, (std::vector<ChatMessage>{user(header(1, 0)), user(header(1, 0)), assistant("")}));
}

TEST(IsDecorativeImage, DirectoriesKeywordsAndEndings) {
  struct Case {
    std::vector<std::string> ignored;  // empty: the defaults
    std::string lowered_url;
    bool decorative;
  };
  const std::vector<std::string> defaults;
  // A configured directory name matches only with the same separator, slash or backslash, on both
  // sides, and anywhere in the string, even in a query. Keyword matches work inside hosts and
  // longer words. A decorative ending counts only at the very end, so a query or fragment defeats
  // it. Entries are compared as given, so "Assets" never matches a lowered path.
  const Case cases[] = {
      {defaults, "/img/chart.png", true},
      {defaults, "/static/x.png", true},
      {defaults, "https://example.com/public/x.png", true},
      {defaults, "/reports/q3-chart.png", false},
      {defaults, "c:\\users\\me\\assets\\shot.png", true},
      {defaults, "/imgs/x.png", false},       // "img" is not between separators
      {defaults, "img/x.png", false},         // nothing before it
      {defaults, "/a/img\\x.png", false},     // one separator of each kind
      {defaults, "/x.png?from=/static/", true},
      {defaults, "/photos/hero-shot.jpg", true},
      {defaults, "/ui/buttonhole.png", true},
      {defaults, "/x/favicon.ico", true},
      {defaults, "https://logo.example.com/a.png", true},
      {defaults, "/diagrams/flow.svg", true},
      {defaults, "/diagrams/flow.svg?v=2", false},
      {defaults, "/diagrams/flow.ico#top", false},
      {defaults, "https://example.com/a.png", false},
      // Entries are used as configured.
      {{"Assets"}, "/assets/x.png", false},
      {{"Assets"}, "/Assets/x.png", true},
      // An empty entry: two separators of one kind in a row.
      {{""}, "https://example.com/a.png", true},
      {{""}, "a\\\\b.png", true},
      {{""}, "/a/b.png", false},
      {{"shots"}, "/shots/", true},
      {{"shots"}, "/shots", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lowered_url);
    config::ImagePipelineConfig config;
    // Leaving the list empty keeps the config's own default directories.
    if (!c.ignored.empty()) config.ignored_directories = c.ignored;
    EXPECT_EQ(is_decorative_image(config, c.lowered_url), c.decorative);
  }
}

TEST(ImageStage, OneResultPerImageInOrder) {
  const std::vector<types::ImageUrl> images = {
      {"https://cdn.example.com/Brand/LOGO.png", std::nullopt},
      {"/reports/Q3.png", "high"},
      {"/diagrams/Flow.SVG", std::nullopt},
  };
  // Each result holds the url, a note, three optional fields and an action; a kept image uses its
  // own url as the compressed url. Upper-case LOGO and SVG still mark images as decorative.
  const std::string dropped = "Decorative image (logo/icon/favicon)";
  const std::string kept = "Image passed relevance check, using compressed format";

  config::ImagePipelineConfig config;
  EXPECT_EQ(run_image_stage(config, images),
            (std::vector<ImageResult>{
                {images[0].url, dropped, std::nullopt, std::nullopt, std::nullopt, ImageAction::Dropped},
                {images[1].url, kept, std::nullopt, std::nullopt, images[1].url, ImageAction::Compressed},
                {images[2].url, dropped, std::nullopt, std::nullopt, std::nullopt, ImageAction::Dropped},
            }));

  // With dropping turned off every image is kept, decorative or not, with the same note.
  config.drop_decorative = false;
  for (const ImageResult& r : run_image_stage(config, images)) {
    EXPECT_EQ(r.action, ImageAction::Compressed) << r.url;
    EXPECT_EQ(r.compressed_url, r.url);
    EXPECT_EQ(r.note, kept);
  }
}

TEST(PlanCommands, PhrasesOfTheLatestUserMessage) {
  using intent::Intent;
  const PlannedCommand src{"ls", {"-la", "src"}, std::nullopt, false};
  const PlannedCommand tests{"ls", {"-la", "tests"}, std::nullopt, false};
  const PlannedCommand count{"find", {".", "-type", "f"}, std::nullopt, false};
  struct Case {
    std::string label;
    Intent intent;
    float confidence;
    std::vector<ChatMessage> messages;
    std::vector<PlannedCommand> planned;
    bool enabled = true;
  };
  // Only the last message, and only if it is from the user, is read, with text parts joined and
  // case ignored. A folder word picks src or tests, and src wins when both appear. "how many" or
  // "count" together with "file" adds the find count after any listing, and words match inside
  // other words, as in playlist, latest and profile. Shell plans at any confidence, SimpleCode
  // only above 0.8 and not for NaN, Debug never. Nothing is planned when tool execution is
  // disabled.
  const Case cases[] = {
      {"list src", Intent::Shell, 0.8f, {user("List the files in src")}, {src}},
      {"show tests", Intent::Shell, 0.8f, {user("Show me the tests")}, {tests}},
      {"what's in", Intent::Shell, 0.8f, {user("what's in the test folder")}, {tests}},
      {"src first", Intent::Shell, 0.8f, {user("List tests in src")}, {src}},
      {"how many", Intent::Shell, 0.8f, {user("How many files are there?")}, {count}},
      {"both", Intent::Shell, 0.8f, {user("what's in src and how many files")}, {src, count}},
      {"count without file", Intent::Shell, 0.8f, {user("Count the lines")}, {}},
      {"listing without folder", Intent::Shell, 0.8f, {user("list everything")}, {}},
      {"inside words", Intent::Shell, 0.8f, {user("my playlist of the latest profile count")}, {tests, count}},
      {"any confidence", Intent::Shell, -1.0f, {user("list src")}, {src}},
      {"parts", Intent::Shell, 0.8f, {user_parts({text_part("SHOW"), image_part("/src/x.png"), text_part("SRC")})},
       {src}},
      {"simple code at 0.8", Intent::SimpleCode, 0.8f, {user("list src")}, {}},
      {"simple code above", Intent::SimpleCode, 0.81f, {user("list src")}, {src}},
      {"simple code NaN", Intent::SimpleCode, std::nanf(""), {user("list src")}, {}},
      {"debug", Intent::Debug, 0.99f, {user("list src")}, {}},
      {"disabled", Intent::Shell, 0.8f, {user("list src")}, {}, false},
      {"assistant last", Intent::Shell, 0.8f, {user("list src"), assistant("count files")}, {src}},
      {"earlier user ignored", Intent::Shell, 0.8f, {user("list src"), user("hello")}, {}},
      {"no user", Intent::Shell, 0.8f, {assistant("list src")}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    config::ToolExecutionConfig config;
    config.enabled = c.enabled;
    const intent::IntentClassification classification{c.intent, c.confidence, "r", std::nullopt};
    EXPECT_EQ(plan_commands(config, classification, c.messages), c.planned);
  }
}

}  // namespace
}  // namespace vellgard::pipeline
