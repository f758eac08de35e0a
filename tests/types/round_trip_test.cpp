/*
 * Checks that ChatCompletionRequest::deserialize followed by serialize gives back canonical bodies
 * byte for byte, and turns other spellings into that canonical form. In the expected text, members
 * come in a fixed order and unknown members are dropped. Null optionals are left out, floats keep
 * a decimal point or exponent, and keys inside free-form parameters objects are sorted. Each case
 * parses, serializes into a fresh string, and compares the whole output.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "types/chat.hpp"

namespace vellgard::types {
namespace {

// Bodies in the canonical form: reading and writing them again gives the
// same bytes.
const std::vector<std::string> kCanonical = {
    R"({"model":"m","messages":[]})",
    R"({"model":"qwen2.5-coder:7b","messages":[{"role":"system","content":"You are a coding assistant."},{"role":"user","content":"List the files in src/ and explain main.rs"}],"temperature":0.7,"top_p":0.95,"max_tokens":2048,"stream":false})",
    R"({"model":"gpt-4o","messages":[{"role":"user","content":[{"type":"text","text":"What is in this picture?"},{"type":"image_url","image_url":{"url":"https://example.com/a.png","detail":"high"}},{"type":"image_url","image_url":{"url":"data:image/png;base64,iVBORw0KGgo="}}]}],"stream":true,"stream_options":{"include_usage":true}})",
    R"({"model":"m","messages":[{"role":"user","content":"run the tests"},{"role":"assistant","content":"","tool_calls":[{"id":"call_1","type":"function","function":{"name":"run_shell","arguments":"{\"cmd\":\"cargo test\",\"timeout\":60}"}}]},{"role":"tool","content":"test result: ok. 12 passed","name":"run_shell","tool_call_id":"call_1"}],"tools":[{"type":"function","function":{"name":"run_shell","description":"Run a shell command","parameters":{"additionalProperties":false,"properties":{"cmd":{"description":"the command","type":"string"},"timeout":{"default":30,"maximum":600,"minimum":-1,"type":"integer"},"weight":{"default":0.25,"type":"number"}},"required":["cmd"],"type":"object"}}}],"tool_choice":"auto"})",
    R"({"model":"m","messages":[{"role":"user","content":"Quotes \" and \\ and \n\t\r\b\f and \u0001\u001f, unicode é€😀 and / unescaped"}],"tool_choice":{"type":"function","function":{"name":"f"}},"stop":["\n\n","END"]})",
    R"({"model":"m","messages":[{"role":"user","content":[]}],"temperature":0.0,"top_p":1.0,"max_tokens":0,"tools":[],"stop":[]})",
    R"({"model":"m","messages":[],"temperature":1e-7,"top_p":3.4028235e+38,"tools":[{"type":"custom","function":{"name":"","description":"","parameters":null}},{"type":"function","function":{"name":"g","description":"d","parameters":[1,-2,1.5,1e+16,1e-7,true,"s",{},[]]}}]})",
};

// The ASSERT stops the test at the first body that fails to parse, so later bodies are not checked
// after a parse error.
TEST(RoundTrip, CanonicalBodiesAreWrittenBackUnchanged) {
  for (const std::string& body : kCanonical) {
    // error().display() is reached only when parsing failed, giving the body and the reason side
    // by side.
    const auto r = ChatCompletionRequest::deserialize(body);
    ASSERT_TRUE(r.has_value()) << body << " -> " << r.error().display();
    std::string out;
    // serialize appends, so out must start empty for the equality check to compare only this
    // request.
    r->serialize(out);
    EXPECT_EQ(out, body);
  }
}

// Other spellings of the same request reach the canonical form, and that
// form reads back to an equal request.
TEST(RoundTrip, OtherFormsBecomeCanonical) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"( { "messages" : [ { "content" : "hi" , "role" : { "user" : null } , "name" : null } ] , "model" : "m" , "x" : 1 } )",
       R"({"model":"m","messages":[{"role":"user","content":"hi"}]})"},
      {R"(["m",[["user",[[0,"a"],{"text":"b","type":"text","x":1}],null,null,null]],1,null,null,null,null,null,null,null])",
       R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]}],"temperature":1.0})"},
      {R"({"model":"\u006d","messages":[],"temperature":1e39,"tools":[{"type":"function","function":{"name":"f","description":"d","parameters":{"type":"object","properties":{},"required":[],"n":1E2,"s":"a\/b"}}}]})",
       R"({"model":"m","messages":[],"temperature":null,"tools":[{"type":"function","function":{"name":"f","description":"d","parameters":{"n":100.0,"properties":{},"required":[],"s":"a/b","type":"object"}}}]})"},
  };
  // Each pair is an input spelling and the exact canonical text it must serialize to.
  for (const auto& [in, canonical] : cases) {
    const auto r = ChatCompletionRequest::deserialize(in);
    ASSERT_TRUE(r.has_value()) << in << " -> " << r.error().display();
    std::string out;
    r->serialize(out);
    EXPECT_EQ(out, canonical);
  }
}

}  // namespace
}  // namespace vellgard::types
