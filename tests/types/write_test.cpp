/*
 * Checks the exact bytes ChatCompletionRequest::serialize appends for requests built by hand. The
 * helpers build a minimal request with one user message; each test changes fields on a copy and
 * compares the whole output string. Model and messages are always written first. Each optional
 * follows in declaration order whenever it is engaged, even if its value looks empty. Floats keep
 * a decimal point, infinity becomes null, and free-form parameters are written with sorted keys
 * and minimal escaping.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "types/chat.hpp"

namespace vellgard::types {
namespace {

namespace json = platform::json;

// Serializes into a fresh buffer so a comparison sees only this request's bytes.
std::string written(const ChatCompletionRequest& r) {
  std::string out;
  r.serialize(out);
  return out;
}

// Only role and plain-string content are set; the other members keep their defaults, which
// serialize leaves out.
ChatMessage user(std::string text) {
  ChatMessage m;
  m.role = Role::User;
  m.content.value = std::move(text);
  return m;
}

// Smallest populated request; tests change a copy of it and compare against the matching prefix.
ChatCompletionRequest minimal() {
  ChatCompletionRequest r;
  r.model = "gpt-4";
  r.messages.push_back(user("hi"));
  return r;
}

TEST(Serialize, MinimalRequestHasOnlyRequiredMembers) {
  EXPECT_EQ(written(minimal()), R"({"model":"gpt-4","messages":[{"role":"user","content":"hi"}]})");
  // A default-constructed request still writes both required members, as an empty string and an
  // empty array.
  ChatCompletionRequest empty;
  EXPECT_EQ(written(empty), R"({"model":"","messages":[]})");
}

TEST(Serialize, AppendsToTheBuffer) {
  // serialize appends rather than replacing, so the existing prefix survives and the object begins
  // right after it.
  std::string out = "prefix";
  minimal().serialize(out);
  EXPECT_EQ(out.substr(0, 7), "prefix{");
}

TEST(Serialize, EveryFieldInDeclarationOrder) {
  ChatCompletionRequest r = minimal();
  r.messages.clear();
  ChatMessage sys;
  sys.role = Role::System;
  sys.content.value = std::string("be brief");
  ChatMessage asst;
  asst.role = Role::Assistant;
  asst.content.value = std::string("");
  asst.name = "bot";
  // The ToolCall aggregate order is id, type, then function as name and arguments; arguments is a
  // string and is escaped as one in the output.
  asst.tool_calls = std::vector<ToolCall>{{"call_1", "function", {"ls", R"({"dir":"/tmp"})"}}};
  ChatMessage tool;
  tool.role = Role::Tool;
  tool.content.value = std::string("ok");
  tool.tool_call_id = "call_1";
  // The expected text shows name only on the assistant message and tool_call_id only on the tool
  // message, each right after content.
  r.messages = {sys, user("q"), asst, tool};
  // Written as 0.7, not as the longer decimal this float becomes when widened to double.
  r.temperature = 0.7f;
  r.top_p = 1.0f;
  r.max_tokens = 0;
  r.stream = false;
  r.stream_options = StreamOptions{true};
  // Inserted as type, properties, required, but the expected output lists these keys
  // alphabetically.
  json::Object params;
  params.set("type", json::Value("object"));
  params.set("properties", json::Value(json::Object{}));
  params.set("required", json::Value(json::Array{}));
  r.tools = std::vector<Tool>{{"function", {"ls", "list", json::Value(std::move(params))}}};
  r.tool_choice = ToolChoice{ToolChoiceObject{"function", {"ls"}}};
  r.stop = std::vector<std::string>{"\n\n", "END"};
  EXPECT_EQ(written(r),
            R"({"model":"gpt-4","messages":[)"
            R"({"role":"system","content":"be brief"},)"
            R"({"role":"user","content":"q"},)"
            R"({"role":"assistant","content":"","name":"bot","tool_calls":[{"id":"call_1","type":"function","function":{"name":"ls","arguments":"{\"dir\":\"/tmp\"}"}}]},)"
            R"({"role":"tool","content":"ok","tool_call_id":"call_1"}],)"
            R"("temperature":0.7,"top_p":1.0,"max_tokens":0,"stream":false,"stream_options":{"include_usage":true},)"
            R"("tools":[{"type":"function","function":{"name":"ls","description":"list","parameters":{"properties":{},"required":[],"type":"object"}}}],)"
            R"("tool_choice":{"type":"function","function":{"name":"ls"}},)"
            R"("stop":["\n\n","END"]})");
}

TEST(Serialize, OptionalValuesThatLookEmptyAreStillWritten) {
  struct Case {
    // A plain function pointer; the captureless lambdas in the table convert to it.
    void (*set)(ChatCompletionRequest&);
    std::string tail;  // what follows the messages member
  };
  // Each row engages one optional with a value that could pass for absent, such as false, an empty
  // vector or an empty string, and the member is still written. Infinity comes out as null.
  // 4294967295, the largest unsigned 32-bit value, is written in full.
  const Case cases[] = {
      {[](ChatCompletionRequest& r) { r.stream = true; }, R"(,"stream":true})"},
      {[](ChatCompletionRequest& r) { r.tools = std::vector<Tool>{}; }, R"(,"tools":[]})"},
      {[](ChatCompletionRequest& r) { r.stop = std::vector<std::string>{}; }, R"(,"stop":[]})"},
      {[](ChatCompletionRequest& r) { r.stream_options = StreamOptions{false}; }, R"(,"stream_options":{"include_usage":false}})"},
      {[](ChatCompletionRequest& r) { r.max_tokens = 4294967295u; }, R"(,"max_tokens":4294967295})"},
      {[](ChatCompletionRequest& r) { r.temperature = 1.0f; }, R"(,"temperature":1.0})"},
      {[](ChatCompletionRequest& r) { r.temperature = std::numeric_limits<float>::infinity(); },
       R"(,"temperature":null})"},
      {[](ChatCompletionRequest& r) { r.top_p = 1.5e-7f; }, R"(,"top_p":1.5e-7})"},
      {[](ChatCompletionRequest& r) { r.tool_choice = ToolChoice{std::string("auto")}; }, R"(,"tool_choice":"auto"})"},
      {[](ChatCompletionRequest& r) { r.tool_choice = ToolChoice{std::string("")}; }, R"(,"tool_choice":""})"},
  };
  // Shared prefix: minimal() serialized up to, but not including, its closing brace.
  const std::string head = R"({"model":"gpt-4","messages":[{"role":"user","content":"hi"}])";
  for (const auto& c : cases) {
    ChatCompletionRequest r = minimal();
    c.set(r);
    EXPECT_EQ(written(r), head + c.tail);
  }
}

TEST(Serialize, ContentPartsTypeFirstAndDetailOnlyWhenPresent) {
  ChatCompletionRequest r = minimal();
  std::vector<ContentPart> parts;
  parts.push_back(ContentPart{ContentPart::Text{"look"}});
  // With no detail, the image_url object holds only url.
  parts.push_back(ContentPart{ContentPart::ImageUrl{ImageUrl{"https://x/A.png", std::nullopt}}});
  parts.push_back(ContentPart{ContentPart::ImageUrl{ImageUrl{"data:image/png;base64,AA==", "high"}}});
  r.messages[0].content.value = std::move(parts);
  ChatMessage none;
  // The expected output writes this default-constructed message's role as user.
  none.content.value = std::vector<ContentPart>{};
  r.messages.push_back(none);
  EXPECT_EQ(written(r),
            R"({"model":"gpt-4","messages":[{"role":"user","content":[)"
            R"({"type":"text","text":"look"},)"
            R"({"type":"image_url","image_url":{"url":"https://x/A.png"}},)"
            R"({"type":"image_url","image_url":{"url":"data:image/png;base64,AA==","detail":"high"}}]},)"
            R"({"role":"user","content":[]}]})");
}

TEST(Serialize, TextsAndParametersInCanonicalForm) {
  ChatCompletionRequest r = minimal();
  r.messages[0].content.value = std::string("line1\nx\x01y\"\\ /\xc3\xa9");
  json::Object params;
  params.set("type", json::Value("object"));
  params.set("max", json::Value(100.0));  // a client's 1e2
  // An integer stays -3, while the double 100.0 keeps its decimal point.
  params.set("min", json::Value(std::int64_t{-3}));
  params.set("pattern", json::Value("a/b"));  // a client's "a\/b"
  params.set("none", json::Value(nullptr));
  r.tools = std::vector<Tool>{{"function", {"f", "", json::Value(std::move(params))}}};
  EXPECT_EQ(written(r),
            R"({"model":"gpt-4","messages":[{"role":"user","content":"line1\nx\u0001y\"\\ /)"
            "\xc3\xa9"
            R"("}],"tools":[{"type":"function","function":{"name":"f","description":"",)"
            R"("parameters":{"max":100.0,"min":-3,"none":null,"pattern":"a/b","type":"object"}}}]})");

  // A null parameters value is a value and is written.
  r.tools->front().function.parameters = json::Value();
  EXPECT_NE(written(r).find(R"("parameters":null)"), std::string::npos);
}

}  // namespace
}  // namespace vellgard::types
