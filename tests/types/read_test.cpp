/*
 * Exercises ChatCompletionRequest::deserialize on chat completion request bodies. A failure
 * carries a message, a path of keys and indices to the value being read, and a line and column,
 * which display joins into one text; is_syntax separates malformed JSON from well-formed JSON of
 * the wrong shape. The cases cover fields that are present, absent or null, records written as
 * objects or arrays, untagged alternatives, string validation, the skipping of unknown values, the
 * nesting limit and very long strings.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "types/chat.hpp"

namespace vellgard::types {
namespace {

namespace json = platform::json;

// The base of most bodies below: a model and whatever follows.
std::string body(std::string_view rest) { return std::string(R"({"model":"m","messages":)") + std::string(rest); }

// One refused body: the exact display text expected and whether the failure must count as syntax.
struct FailureCase {
  std::string body;
  std::string display;
  bool syntax;
};

// Display is the path, a colon, the message and `at line L column C`, with no path at the top
// level; for {"model":"m"}, 13 bytes long, the missing field is reported at column 13, its closing
// brace.
TEST(RequestReading, FailureTextsPathsAndCategories) {
  // Among the numbers, 100.0 and 1e2 are refused as floating point though whole, -0 reads as -0.0,
  // and 18446744073709551616, one past 64 bits, is read as a double before the u32 check. A role
  // of null or 5 is a syntax failure, while {"user":1} is a data failure.
  const std::vector<FailureCase> cases = {
      // missing and duplicate fields name the record, not the key
      {R"({"model":"m"})", "missing field `messages` at line 1 column 13", false},
      {R"({"Model":"m","messages":[]})", "missing field `model` at line 1 column 27", false},
      {R"({"model":"a","model":"b","messages":[]})", "duplicate field `model` at line 1 column 21", false},
      {body(R"([],"stream":true,"stream":null})"), "duplicate field `stream` at line 1 column 50", false},
      {body(R"([{"role":"assistant","tool_calls":[]}]})"),
       "messages[0]: missing field `content` at line 1 column 61", false},
      {body(R"([],"tools":[{"type":"function","function":{"name":"f","parameters":{}}}]})"),
       "tools[0].function: missing field `description` at line 1 column 94", false},
      {body(R"([],"stream_options":{}})"), "stream_options: missing field `include_usage` at line 1 column 46", false},
      {body(R"([{"role":"user","content":"a"},{"role":"user","content":"b"},{"role":"assistant","content":"","tool_calls":[{"id":"1","type":"function","function":{"name":"f"}}]}]})"),
       "messages[2].tool_calls[0].function: missing field `arguments` at line 1 column 183", false},
      // untagged alternatives: data failures collapse, syntax failures keep their text
      {body(R"([{"role":"user","content":null}]})"),
       "messages[0].content: data did not match any variant of untagged enum MessageContent at line 1 column 55", false},
      {body(R"([{"role":"user","content":5}]})"),
       "messages[0].content: data did not match any variant of untagged enum MessageContent at line 1 column 52", false},
      {body(R"([{"role":"user","content":[{"type":"video"}]}]})"),
       "messages[0].content: data did not match any variant of untagged enum MessageContent at line 1 column 69", false},
      {body(R"([{"role":"user","content":[{"type":"text","text":"a","text":"b"}]}]})"),
       "messages[0].content: data did not match any variant of untagged enum MessageContent at line 1 column 90", false},
      {body(R"([],"tool_choice":{"type":"function"}})"),
       "tool_choice: data did not match any variant of untagged enum ToolChoice at line 1 column 61", false},
      {body(R"([{"role":"user","content":[{"type":"text","text":"a\q"}]}]})"),
       "messages[0].content[0].text: invalid escape at line 1 column 77", true},
      {body(R"([],"tool_choice":{"type":"function","function":{"name":"a"},}})"),
       "tool_choice.?: trailing comma at line 1 column 85", true},
      // roles
      {body(R"([{"role":"User","content":"x"}]})"),
       "messages[0].role: unknown variant `User`, expected one of `system`, `user`, `assistant`, `tool` at line 1 column 40",
       false},
      {body(R"([{"role":null,"content":"x"}]})"), "messages[0].role: expected value at line 1 column 34", true},
      {body(R"([{"role":5,"content":"x"}]})"), "messages[0].role: expected value at line 1 column 34", true},
      {body(R"([{"role":{"user":1},"content":"x"}]})"),
       "messages[0].role: invalid type: integer `1`, expected unit at line 1 column 43", false},
      {body(R"([{"role":{"user":null,"x":1},"content":"x"}]})"), "messages[0].role: expected value at line 1 column 45",
       true},
      // wrong kinds and number limits
      {body(R"([],"stop":"x"})"), R"(stop: invalid type: string "x", expected a sequence at line 1 column 38)", false},
      {body(R"([],"temperature":"hot"})"), R"(temperature: invalid type: string "hot", expected f32 at line 1 column 47)",
       false},
      {body(R"([],"stream":1})"), "stream: invalid type: integer `1`, expected a boolean at line 1 column 38", false},
      {body(R"([],"max_tokens":100.0})"),
       "max_tokens: invalid type: floating point `100.0`, expected u32 at line 1 column 46", false},
      {body(R"([],"max_tokens":1e2})"), "max_tokens: invalid type: floating point `100.0`, expected u32 at line 1 column 44",
       false},
      {body(R"([],"max_tokens":1.5e300})"),
       "max_tokens: invalid type: floating point `1.5e300`, expected u32 at line 1 column 48", false},
      {body(R"([],"max_tokens":-0})"), "max_tokens: invalid type: floating point `-0.0`, expected u32 at line 1 column 43",
       false},
      {body(R"([],"max_tokens":-1})"), "max_tokens: invalid value: integer `-1`, expected u32 at line 1 column 43", false},
      {body(R"([],"max_tokens":4294967296})"),
       "max_tokens: invalid value: integer `4294967296`, expected u32 at line 1 column 51", false},
      {body(R"([],"max_tokens":18446744073709551616})"),
       "max_tokens: invalid type: floating point `1.8446744073709552e19`, expected u32 at line 1 column 61", false},
      {body(R"([],"temperature":1e400})"), "temperature: number out of range at line 1 column 46", true},
      // the array form of records
      {R"(["m",[],null,null,null,null,null,null,null])",
       "invalid length 9, expected struct ChatCompletionRequest with 10 elements at line 1 column 43", false},
      {R"(["m",[],null,null,null,null,null,null,null,null,null])", "trailing characters at line 1 column 49", true},
      {R"(["m",[],null,null,null,null,null,null,null,null,])", "trailing comma at line 1 column 49", true},
      {body(R"([["user"]]})"), "messages[0]: invalid length 1, expected struct ChatMessage with 5 elements at line 1 column 33",
       false},
      {R"("hi")", R"(invalid type: string "hi", expected struct ChatCompletionRequest at line 1 column 4)", false},
      // failures while the next key is looked for: "?" after the object's path
      {R"({"model":"m",})", "trailing comma at line 1 column 14", true},
      {R"({1:2})", "key must be a string at line 1 column 2", true},
      {body(R"([{"role":"user","content":"x",}]})"), "messages[0].?: trailing comma at line 1 column 55", true},
      {body(R"([{"role":"user" "content":"x"}]})"), "messages[0].?: expected `,` or `}` at line 1 column 41", true},
      // skipped and generic values: the key of the value is on the path
      {R"({"extra":[1,})", "extra: expected value at line 1 column 13", true},
      {body(R"([],"tools":[{"type":"x","function":{"name":"f","description":"d","parameters":{"a":[1,2,}]}}}]})"),
       "tools[0].function.parameters.a[2]: expected value at line 1 column 113", true},
      {body(R"([{"role":"user","content":[{"type":"text","text":"a"}]})"),
       "messages: EOF while parsing a list at line 1 column 79", true},
      {body(R"([],"stream":nulx})"), "stream: expected ident at line 1 column 40", true},
      // positions on later lines
      {"{\n  \"model\": 5\n}", "model: invalid type: integer `5`, expected a string at line 2 column 12", false},
  };
  // Both the displayed text and the syntax flag are compared, so a change in path, wording or
  // position fails the case.
  for (const FailureCase& c : cases) {
    const auto r = ChatCompletionRequest::deserialize(c.body);
    ASSERT_FALSE(r.has_value()) << c.body;
    EXPECT_EQ(r.error().display(), c.display) << c.body;
    EXPECT_EQ(r.error().is_syntax(), c.syntax) << c.body;
  }
}

TEST(RequestReading, OptionalFieldsAbsentNullOrPresent) {
  // With only the two required fields, every optional field comes back empty.
  auto r = ChatCompletionRequest::deserialize(R"({"model":"m","messages":[]})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->model, "m");
  EXPECT_TRUE(r->messages.empty());
  EXPECT_FALSE(r->temperature || r->top_p || r->max_tokens || r->stream || r->stream_options || r->tools ||
               r->tool_choice || r->stop);

  // Null counts as absent; 1e39 is beyond float but within double, so it becomes positive
  // infinity, whereas 1e400 in the list above is refused as out of range. 4294967295, the largest
  // u32, is taken.
  r = ChatCompletionRequest::deserialize(
      R"({"model":"m","messages":[],"stream":null,"stream_options":null,"temperature":1e39,"top_p":1,"max_tokens":4294967295})");
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->stream.has_value());
  EXPECT_FALSE(r->stream_options.has_value());
  EXPECT_TRUE(std::isinf(*r->temperature) && *r->temperature > 0);
  EXPECT_EQ(*r->top_p, 1.0f);
  EXPECT_EQ(*r->max_tokens, 4294967295u);

  // far below the 32-bit range gives zero; the nearest float is taken
  r = ChatCompletionRequest::deserialize(R"({"model":"m","messages":[],"temperature":-1e-50,"top_p":0.7})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r->temperature, 0.0f);
  EXPECT_TRUE(std::signbit(*r->temperature));
  EXPECT_EQ(*r->top_p, 0.7f);
}

TEST(RequestReading, RecordShapesAndAlternatives) {
  // One body mixes the accepted shapes: key order is free, unknown keys such as "extra" and
  // "unknown" are skipped, a role may be a string or an object with one null-valued key, a message
  // may be an array of five values and a part an array of its type and value, tool parameters stay
  // generic JSON, and bytes after the closing brace are not read.
  const auto r = ChatCompletionRequest::deserialize(R"({"model":"m","messages":[
      {"role":"tool","content":"t"},
      {"role":{"user":null},"content":[{"text":"a","extra":[1],"type":"text"},{"type":1,"image_url":{"url":"u","detail":null}}],"tool_calls":[{"id":"1","type":"x","function":{"name":"f","arguments":"{}"}}]},
      ["assistant",[["text","b"],[1,["v","low"]]],null,null,null]
    ],"tool_choice":"none","tools":[{"type":"custom","function":{"name":"f","description":"d","parameters":{"b":1,"a":-2,"b":1.5}}}],
    "unknown":{"deep":[[[[{}]]]]}} trailing bytes are not examined)");
  ASSERT_TRUE(r.has_value()) << r.error().display();
  ASSERT_EQ(r->messages.size(), 3u);
  EXPECT_EQ(r->messages[0].role, Role::Tool);
  // A tool message without tool_call_id is accepted; the field stays empty.
  EXPECT_FALSE(r->messages[0].tool_call_id.has_value());

  const ChatMessage& m1 = r->messages[1];
  EXPECT_EQ(m1.role, Role::User);
  const auto& parts = std::get<std::vector<ContentPart>>(m1.content.value);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(std::get<ContentPart::Text>(parts[0].value).text, "a");
  // A null detail reads as absent.
  EXPECT_EQ(std::get<ContentPart::ImageUrl>(parts[1].value).image_url, (ImageUrl{"u", std::nullopt}));
  ASSERT_TRUE(m1.tool_calls.has_value());
  EXPECT_EQ((*m1.tool_calls)[0].function.arguments, "{}");

  const auto& parts2 = std::get<std::vector<ContentPart>>(r->messages[2].content.value);
  ASSERT_EQ(parts2.size(), 2u);
  EXPECT_EQ(std::get<ContentPart::Text>(parts2[0].value).text, "b");
  EXPECT_EQ(std::get<ContentPart::ImageUrl>(parts2[1].value).image_url, (ImageUrl{"v", std::string("low")}));

  EXPECT_EQ(std::get<std::string>(r->tool_choice->value), "none");
  const json::Value& params = (*r->tools)[0].function.parameters;
  const json::Object* obj = params.get_if<json::Object>();
  ASSERT_NE(obj, nullptr);
  // Two keys remain though "b" appears twice, and -2 stays an integer while 1.5 is a double.
  ASSERT_EQ(obj->size(), 2u);
  EXPECT_EQ(*obj->find("a"), json::Value(std::int64_t{-2}));
  EXPECT_EQ(*obj->find("b"), json::Value(1.5));  // the later value wins

  const auto choice = ChatCompletionRequest::deserialize(
      R"({"model":"m","messages":[],"tool_choice":{"function":{"name":"f"},"type":"function"}})");
  ASSERT_TRUE(choice.has_value());
  EXPECT_EQ(std::get<ToolChoiceObject>(choice->tool_choice->value), (ToolChoiceObject{"function", {"f"}}));
}

// Valid bodies cut short anywhere fail as syntax failures, never as data
// failures and never by reading past the end.
TEST(RequestReading, EveryPrefixIsASyntaxFailure) {
  // These reach escapes, a surrogate pair, nested generic JSON, a negative exponent and, in the
  // third body, the array form of the whole request with its ten values.
  const std::vector<std::string> bodies = {
      R"({"model":"gpt-4o","messages":[{"role":"system","content":"Be brief.\n\"ok\" \u00e9\ud83d\ude00"},{"role":"user","content":[{"type":"text","text":"hi"},{"type":"image_url","image_url":{"url":"data:x","detail":"low"}}]}],"temperature":0.7,"max_tokens":512,"stream":false})",
      R"({"model":"m","messages":[{"role":{"assistant":null},"content":"","tool_calls":[{"id":"c1","type":"function","function":{"name":"ls","arguments":"{\"p\":1}"}}]}],"tools":[{"type":"function","function":{"name":"ls","description":"list","parameters":{"type":"object","properties":{"p":{"type":"integer","minimum":-1.5e3}},"required":["p"]}}}],"tool_choice":{"type":"function","function":{"name":"ls"}},"stop":["\n"],"stream_options":{"include_usage":true},"x":[null,true]})",
      R"(["m",[["user","x",null,null,null]],0.5,1,2,true,[false],null,"auto",["a"]])",
  };
  for (const std::string& b : bodies) {
    ASSERT_TRUE(ChatCompletionRequest::deserialize(b).has_value()) << b;
    // n runs from 0, the empty body, to one byte short of the full body; each prefix must be
    // refused as syntax.
    for (std::size_t n = 0; n < b.size(); ++n) {
      // A copy of exactly n bytes, so that a read past the end is caught by
      // the sanitizers.
      const std::string prefix = b.substr(0, n);
      const auto r = ChatCompletionRequest::deserialize(prefix);
      ASSERT_FALSE(r.has_value()) << prefix;
      EXPECT_TRUE(r.error().is_syntax()) << prefix << " -> " << r.error().display();
    }
  }
}

TEST(RequestReading, RefusesMalformedStrings) {
  struct Case {
    std::string text;  // the raw JSON string body, between the quotes
    std::string message;
  };
  const std::vector<Case> cases = {
      {R"(\udc00)", "lone leading surrogate in hex escape"},
      {R"(\ud800)", "unexpected end of hex escape"},
      {R"(\ud800x)", "unexpected end of hex escape"},
      {R"(\ud800\n)", "unexpected end of hex escape"},
      {R"(\ud800\u0041)", "lone leading surrogate in hex escape"},
      {R"(\ud800\ud800)", "lone leading surrogate in hex escape"},
      {R"(\u12g4)", "invalid escape"},
      {R"(\x)", "invalid escape"},
      {"a\tb", "control character (\\u0000-\\u001F) found while parsing a string"},
      {"\xC0\x80", "invalid unicode code point"},          // overlong
      {"\xED\xA0\x80", "invalid unicode code point"},      // encoded surrogate
      {"\xF4\x90\x80\x80", "invalid unicode code point"},  // above U+10FFFF
      {"abc\x80", "invalid unicode code point"},           // stray continuation byte
      {"\xE2\x82", "invalid unicode code point"},          // cut short at the quote
      {"\xE2\x82\\n", "invalid unicode code point"},       // cut short by an escape
      {"\xFF\\q", "invalid escape"},                       // the escape is found first
  };
  for (const Case& c : cases) {
    // Each bad string goes into a typed field, a text part inside the untagged content, and an
    // object key; message and category are the same in all three, so the content alternatives do
    // not turn it into a data mismatch.
    for (const std::string& b : {R"({"model":")" + c.text + R"(","messages":[]})",
                                 R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":")" + c.text +
                                     R"("}]}]})",
                                 R"({")" + c.text + R"(":1})"}) {
      const auto r = ChatCompletionRequest::deserialize(b);
      ASSERT_FALSE(r.has_value()) << b;
      EXPECT_EQ(r.error().message, c.message) << b;
      EXPECT_TRUE(r.error().is_syntax()) << b;
    }
  }
  // Valid escapes and multi-byte text are decoded.
  const auto ok = ChatCompletionRequest::deserialize(
      "{\"model\":\"\\u00e9\\ud83d\\ude00\\/\\b\\f\\n\\r\\t\\\"\\\\\xE2\x82\xAC\xF0\x9F\x98\x80\",\"messages\":[]}");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->model, "\xC3\xA9\xF0\x9F\x98\x80/\b\f\n\r\t\"\\\xE2\x82\xAC\xF0\x9F\x98\x80");
}

// Values of unknown keys are only checked for structure: they may nest
// without limit and their strings are not decoded.
TEST(RequestReading, UnknownValuesAreSkippedWithoutDecoding) {
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  // "y" holds a lone surrogate escape and a 0xFF byte, and "z" a number beyond double; each would
  // be refused in a field that is read.
  const auto r = ChatCompletionRequest::deserialize(R"({"model":"m","x":)" + deep +
                                                    R"(,"y":"\ud800 )" + "\xFF" +
                                                    R"(","z":1e999,"messages":[]})");
  ASSERT_TRUE(r.has_value()) << r.error().display();
  // Structure is still checked: the missing comma between 1 and 2 is reported under the key x.
  const auto bad = ChatCompletionRequest::deserialize(R"({"model":"m","x":[1 2],"messages":[]})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().display(), "x: expected `,` or `]` at line 1 column 21");
}

TEST(RequestReading, NestingLimit) {
  // The body is level 1, tools 2, the tool 3, its function 4, parameters 5:
  // 123 brackets in parameters reach level 127, 124 open level 128.
  auto with_params = [](int depth) {
    return R"({"model":"m","messages":[],"tools":[{"type":"f","function":{"name":"n","description":"d","parameters":)" +
           std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']') + "}}]}";
  };
  EXPECT_TRUE(ChatCompletionRequest::deserialize(with_params(123)).has_value());
  const auto r = ChatCompletionRequest::deserialize(with_params(124));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "recursion limit exceeded");
  EXPECT_TRUE(r.error().is_syntax());
  // Only the first 28 characters are compared, the path up to where the bracket indices begin.
  EXPECT_EQ(r.error().path.substr(0, 28), "tools[0].function.parameters");

  // The limit holds inside content, which is checked whole before it is read.
  auto with_content = [](int depth) {
    return R"({"model":"m","messages":[{"role":"user","content":)" + std::string(static_cast<std::size_t>(depth), '[') +
           std::string(static_cast<std::size_t>(depth), ']') + "}]}";
  };
  // Content sits under the body (1), messages (2) and the message (3), so 125 brackets reach level
  // 128 and are refused, while 124 stop at 127, pass the check and then fail because nested arrays
  // match no form of content.
  const auto c = ChatCompletionRequest::deserialize(with_content(125));
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().message, "recursion limit exceeded");
  const auto c2 = ChatCompletionRequest::deserialize(with_content(124));
  ASSERT_FALSE(c2.has_value());
  EXPECT_EQ(c2.error().message, "data did not match any variant of untagged enum MessageContent");
}

// A string as long as the body limit allows is read whole; a bad byte at its
// very end is still found.
TEST(RequestReading, LongStrings) {
  // The length stays under the body limit; each replace overwrites three bytes with the three-byte
  // euro sign every 1000 bytes, so the length is unchanged.
  std::string text(2 * 1024 * 1024 - 64, 'a');
  for (std::size_t i = 0; i < text.size(); i += 1000) text.replace(i, 3, "\xE2\x82\xAC");
  const std::string good = body(R"([{"role":"user","content":")" + text + R"("}]})");
  const auto r = ChatCompletionRequest::deserialize(good);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(std::get<std::string>(r->messages[0].content.value), text);

  std::string bad_text = text;
  // 0xC3 opens a two-byte sequence and the closing quote follows at once, so the sequence is cut
  // short; the path names content itself because content is a plain string here.
  bad_text.back() = '\xC3';
  const auto bad = ChatCompletionRequest::deserialize(body(R"([{"role":"user","content":")" + bad_text + R"("}]})"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "invalid unicode code point");
  EXPECT_EQ(bad.error().path, "messages[0].content");
}

}  // namespace
}  // namespace vellgard::types
