/*
 * Tests that ChatCompletionResponse::from_json reads a chat completion reply, and which bodies it
 * accepts or refuses. The helpers reply and choice splice raw JSON fragments into a fixed response
 * body, so each case changes one piece: the choices array, the usage member, or extra trailing
 * members. Responses, choices, messages and usage are read both as objects and as positional
 * arrays. Every refused body must come back with an empty error path.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "types/chat.hpp"

namespace vellgard::types {
namespace {

// Assistant message with string content; choice() uses it by default, and the whole-reply test
// expects its content back as a std::string.
const std::string kMessage = R"({"role":"assistant","content":"SHELL 0.9"})";
// Default usage, read back as Usage{10, 2, 12}, so cases only spell out usage when usage is what
// they test.
const std::string kUsage = R"({"prompt_tokens":10,"completion_tokens":2,"total_tokens":12})";

// Inserts choices, usage and extra verbatim with no escaping or checking; extra goes right before
// the closing brace, so it must begin with a comma for the body to stay valid JSON.
std::string reply(std::string_view choices, std::string_view usage = kUsage, std::string_view extra = "") {
  return std::string(R"({"id":"r1","object":"chat.completion","created":1700000000,"model":"m","choices":)") +
         std::string(choices) + R"(,"usage":)" + std::string(usage) + std::string(extra) + "}";
}

// finish is spliced in as raw JSON, so callers pass a quoted string such as "stop" or the bare
// token null.
std::string choice(std::string_view message = kMessage, std::string_view finish = R"("stop")") {
  return std::string(R"({"index":0,"message":)") + std::string(message) + R"(,"finish_reason":)" + std::string(finish) +
         "}";
}

TEST(ReplyReading, ReadsAWholeReply) {
  const auto r = ChatCompletionResponse::from_json(reply("[" + choice() + "]"));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r->id, "r1");
  EXPECT_EQ(r->created, 1700000000u);
  ASSERT_EQ(r->choices.size(), 1u);
  EXPECT_EQ(r->choices[0].message.role, Role::Assistant);
  EXPECT_EQ(std::get<std::string>(r->choices[0].message.content.value), "SHELL 0.9");
  EXPECT_EQ(r->choices[0].finish_reason, "stop");
  EXPECT_EQ(r->usage, (Usage{10, 2, 12}));

  // Positional choice: index, message, finish_reason; the message is itself an array whose first
  // two entries are role and content.
  const auto nested = ChatCompletionChoice::from_json(R"([3,["user","x",null,null,null],"length"])");
  ASSERT_TRUE(nested.has_value());
  EXPECT_EQ(nested->index, 3u);
  // The third entry of a positional usage becomes total_tokens; leading space and trailing CR LF
  // are allowed.
  EXPECT_EQ(Usage::from_json(" [1,2,3]\r\n")->total_tokens, 3u);
}

TEST(ReplyReading, AcceptsAndRefuses) {
  struct Case {
    std::string body;
    bool ok;
  };
  // Rows show that unknown members are skipped, while trailing text refuses the body. Token counts
  // accept 4294967295 but refuse 4294967296, negatives and 1.0. created takes up to
  // 18446744073709551615 but no exponent or fraction. Positional arrays need exactly their member
  // count, names match case-sensitively, and duplicates are refused. 200 nested brackets are fine
  // in an ignored member but refused as message content.
  const std::vector<Case> cases = {
      {reply("[]"), true},
      {reply("[" + choice() + "]", R"({"x":[{"deep":1}],"prompt_tokens":0,"completion_tokens":0,"total_tokens":0})",
             R"(,"system_fingerprint":null,"extra":{"a":[1,2]})"),
       true},
      {reply("[" + choice(R"({"role":"assistant","content":"x","refusal":null})") + "]"), true},
      {reply("[" + choice() + "]") + "\n", true},
      {" \t" + reply("[]") + "\r\n ", true},
      {reply("[" + choice() + "]") + "{}", false},
      {reply("[" + choice() + "]") + " x", false},
      {reply("[]", R"({"prompt_tokens":4294967296,"completion_tokens":0,"total_tokens":0})"), false},
      {reply("[]", R"({"prompt_tokens":4294967295,"completion_tokens":0,"total_tokens":0})"), true},
      {reply("[]", R"({"prompt_tokens":-1,"completion_tokens":0,"total_tokens":0})"), false},
      {reply("[]", R"({"prompt_tokens":1.0,"completion_tokens":0,"total_tokens":0})"), false},
      {reply("[]", R"({"prompt_tokens":1,"completion_tokens":0})"), false},
      {reply("[]", "null"), false},
      {reply("[]", "[1,2,3]"), true},
      {reply("[]", "[1,2]"), false},
      {reply("[]", "[1,2,3,4]"), false},
      {R"({"id":"r","object":"o","created":18446744073709551615,"model":"m","choices":[],"usage":[0,0,0]})", true},
      {R"({"id":"r","object":"o","created":18446744073709551616,"model":"m","choices":[],"usage":[0,0,0]})", false},
      {R"({"id":"r","object":"o","created":1e9,"model":"m","choices":[],"usage":[0,0,0]})", false},
      {R"({"id":"r","object":"o","created":1.5,"model":"m","choices":[],"usage":[0,0,0]})", false},
      {R"(["r","o",1,"m",[],[0,0,0]])", true},
      {R"(["r","o",1,"m",[]])", false},
      {R"(["r","o",1,"m",[],[0,0,0],null])", false},
      {R"({"id":"r","object":"o","created":1,"model":"m","choices":[],"Usage":[0,0,0]})", false},
      {R"({"id":"r","object":"o","created":1,"model":"m","model":"m","choices":[],"usage":[0,0,0]})", false},
      {R"({"id":null,"object":"o","created":1,"model":"m","choices":[],"usage":[0,0,0]})", false},
      {reply("[" + choice(kMessage, "null") + "]"), false},
      {reply(R"([{"index":0,"message":)" + kMessage + "}]"), false},
      {reply("[" + choice(R"({"role":"assistant","content":null,"tool_calls":[{"id":"1","type":"function","function":{"name":"f","arguments":"{}"}}]})") + "]"), false},
      {reply("[" + choice(R"({"role":"assistant","content":"","tool_calls":[{"id":"1","type":"function","function":{"name":"f"}}]})") + "]"), false},
      {reply("[" + choice(R"({"role":"assistant","content":"","name":null,"tool_call_id":null,"tool_calls":null})") + "]"), true},
      {reply("[" + choice() + "," + choice(R"({"role":"robot","content":""})") + "]"), false},
      {reply(R"([[0,)" + kMessage + R"(,"stop"]])"), true},
      {reply(R"([[0,)" + kMessage + R"(]])"), false},
      {reply("[]", kUsage, R"(,"x":)" + std::string(200, '[') + std::string(200, ']')), true},
      {reply("[" + choice(R"({"role":"assistant","content":)" + std::string(200, '[') + std::string(200, ']') + "}") + "]"),
       false},
  };
  for (const Case& c : cases) {
    const auto r = ChatCompletionResponse::from_json(c.body);
    // On a mismatch this prints the body and, for a refusal, the error's display text.
    EXPECT_EQ(r.has_value(), c.ok) << c.body << (r ? "" : " -> " + r.error().display());
    if (!r) {
      // A refused body must report an empty path, even when the fault lies deep inside a choice or
      // usage.
      EXPECT_TRUE(r.error().path.empty()) << c.body;
    }
  }
}

}  // namespace
}  // namespace vellgard::types
