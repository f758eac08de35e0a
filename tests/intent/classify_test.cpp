// The model-based classification against a fake local model server.
#include <gtest/gtest.h>

#include "intent/router.hpp"
#include "llm/fake_model.hpp"
#include "platform/json/writer.hpp"

namespace vellgard::intent {
namespace {

using Classified = Result<IntentClassification, AppError>;
using testing::FakeModelServer;

class ClassifyTest : public ::testing::Test {
 protected:
  // Builds a client whose config differs from the default only in its endpoint, wraps it in a
  // router with default routing, and runs classify to its end on the one worker. The lambda holds
  // router and messages by reference, which works because run blocks until the coroutine finishes.
  // A client that cannot be created throws, so the test fails outright.
  Classified classify(const std::string& endpoint, std::vector<types::ChatMessage> messages) {
    config::LlmConfig llm;
    llm.endpoint = endpoint;
    auto client = llm::LlmClient::create(llm);
    if (!client) throw std::runtime_error(client.error().message());
    const IntentRouter router(config::RoutingConfig{}, std::move(*client));
    return runtime_.run<Classified>([&]() -> boost::asio::awaitable<Classified> {
      co_return co_await router.classify(messages);
    });
  }

  testing::OnRuntime runtime_;
};

// Quotes and escapes s as a JSON string the way the request writer does, so expected bodies need
// no hand escaping.
std::string json_text(std::string_view s) {
  std::string out;
  platform::json::append_string(out, s);
  return out;
}

// Only the latest user message is used: its text parts are joined by a line feed and the image is
// dropped, and neither the system message nor the later assistant reply is sent. The fence around
// the reply is stripped, and the missing reasoning gets its default.
TEST_F(ClassifyTest, SendsThePromptWithTheLatestUserTextAndParsesTheReply) {
  const std::string reply = "```json\n{\"intent\":\"SHELL\",\"confidence\":0.95,\"sub_intent\":\"ls\"}\n```";
  FakeModelServer server(testing::http_reply(200, "OK", testing::completion_body(reply)));
  std::vector<types::ChatMessage> messages;
  messages.push_back(testing::message(types::Role::System, types::MessageContent{std::string("be nice")}));
  messages.push_back(testing::user("earlier question"));
  messages.push_back(testing::user_parts(
      {testing::text_part("List"), testing::image_part("http://x/a.png"), testing::text_part("the \"files\"")}));
  messages.push_back(testing::assistant("later answer"));

  const Classified out = classify(server.url(), messages);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, (IntentClassification{Intent::Shell, 0.95f, "No reasoning provided", "ls"}));

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].request_line, "POST /v1/chat/completions HTTP/1.1");
  // For the parts List, image, the "files" the request text is List, a line feed, then the second
  // text; the image adds no line of its own.
  const std::string request_text = std::string(kClassifierPrompt) + "\n\nUser request:\nList\nthe \"files\"";
  // The body is pinned byte for byte, so any change to field order, sampling values or the two
  // messages fails here.
  EXPECT_EQ(requests[0].body, R"({"model":"qwen2-vl-7b-instruct-q4_k_m","messages":[{"role":"system","content":)" +
                                  json_text(kClassifierSystemText) + R"(},{"role":"user","content":)" +
                                  json_text(request_text) + R"(}],"temperature":0.1,"top_p":0.9,"stream":false})");
}

TEST_F(ClassifyTest, ImageOnlyUserMessageIsSentWithAnEmptyUserText) {
  FakeModelServer server(testing::http_reply(200, "OK", testing::completion_body(R"({"intent":"VISION"})")));
  std::vector<types::ChatMessage> messages;
  messages.push_back(testing::user_parts({testing::image_part("http://x/a.png")}));
  const Classified out = classify(server.url(), messages);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->intent, Intent::Vision);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The quoted text includes its closing quote, so finding it shows the user content ends right
  // after the prompt header.
  EXPECT_NE(requests[0].body.find(json_text(std::string(kClassifierPrompt) + "\n\nUser request:\n")),
            std::string::npos);
}

// No request is made when the latest user message has no text. Each input gives Unknown at
// confidence 0, and the server sees no connection: an empty list, only system and assistant
// messages, an empty latest text after a matching one, and an empty part list.
TEST_F(ClassifyTest, WithoutUserTextNothingIsAsked) {
  FakeModelServer server(testing::http_reply(200, "OK", testing::completion_body(R"({"intent":"SHELL"})")));
  std::vector<std::vector<types::ChatMessage>> inputs(4);
  inputs[1].push_back(testing::message(types::Role::System, types::MessageContent{std::string("sys")}));
  inputs[1].push_back(testing::assistant("list the files"));
  inputs[2].push_back(testing::user("list the files"));
  inputs[2].push_back(testing::user(""));
  inputs[3].push_back(testing::user_parts({}));
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    SCOPED_TRACE(i);
    const Classified out = classify(server.url(), inputs[i]);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, (IntentClassification{Intent::Unknown, 0.0f, "No user message found", std::nullopt}));
  }
  EXPECT_EQ(server.connections(), 0);
}

// A 503 status comes back as an Llm error; a reply with no JSON in it, or empty content, comes
// back as an Intent parse error.
TEST_F(ClassifyTest, CallAndParseFailuresComeBackAsTheirErrors) {
  struct Case {
    std::string reply;
    AppError::Kind kind;
  };
  const Case cases[] = {
      {testing::http_reply(503, "Service Unavailable", "busy", "text/plain"), AppError::Kind::Llm},
      {testing::http_reply(200, "OK", testing::completion_body("I would say SHELL")), AppError::Kind::Intent},
      {testing::http_reply(200, "OK", testing::completion_body("")), AppError::Kind::Intent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    FakeModelServer server(c.reply);
    std::vector<types::ChatMessage> messages;
    messages.push_back(testing::user("list the files"));
    const Classified out = classify(server.url(), messages);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind(), c.kind) << out.error().message();
  }
}

}  // namespace
}  // namespace vellgard::intent
