/*
 * Drives LlmClient against a FakeModelServer that replays one scripted HTTP reply and records what
 * it received. The tests check the request line, JSON body and headers the client sends. They also
 * check how replies, non-success statuses, transport failures and time-outs map onto AppError
 * kinds and messages, and which ERROR lines appear under the vellgard::llm target. Each fixture
 * call builds a fresh client from an LlmConfig and runs one chat on the OnRuntime loop, so tests
 * share no client state. The last two groups check, without any server, the HTTP settings derived
 * from the time-out and the charset-aware body decoding.
 */
#include "llm/llm_client.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "llm/fake_model.hpp"
#include "platform/net/client/client.hpp"

namespace vellgard::llm {
namespace {

using testing::FakeModelServer;
using testing::LogLine;
using Outcome = Result<types::ChatCompletionResponse, AppError>;

// Only the endpoint and time-out are set; every other field keeps the default of a
// default-constructed LlmConfig. That is where the model name and sampling values expected in the
// request body below come from.
config::LlmConfig llm_config(std::string endpoint, std::uint64_t timeout_secs = 30) {
  config::LlmConfig c;
  c.endpoint = std::move(endpoint);
  c.timeout_secs = timeout_secs;
  return c;
}

// The helper turns a client creation failure into an exception instead of a result, so each test's
// Outcome only reflects the chat call itself.
class LlmClientTest : public ::testing::Test {
 protected:
  // One chat call with one user message and the given system text.
  Outcome chat(const config::LlmConfig& config, std::optional<std::string> system = std::nullopt) {
    auto client = LlmClient::create(config);
    if (!client) throw std::runtime_error(client.error().message());
    // The lambda captures client and system by reference; run hands back the finished coroutine's
    // Outcome, so both outlive the call.
    return runtime_.run<Outcome>([&]() -> boost::asio::awaitable<Outcome> {
      std::vector<types::ChatMessage> messages;
      messages.push_back(testing::user("hello"));
      // An empty optional rather than an empty vector; the expected request body then has no tools
      // key at all.
      std::optional<std::vector<types::Tool>> no_tools;
      co_return co_await client->chat(std::move(messages), system, std::move(no_tools));
    });
  }

  // Only lines with the client's own target count; lines from the runtime or the HTTP layer are
  // left out of every comparison.
  std::vector<LogLine> llm_lines() { return logs_.lines("vellgard::llm"); }

  // Members are built in declaration order, so the capture exists before the runtime and is
  // destroyed after it.
  testing::LogCapture logs_;
  testing::OnRuntime runtime_;
};

TEST_F(LlmClientTest, SendsOnePostWithTheSystemMessageFirstAndReadsTheReply) {
  // The 7 total tokens checked below can only come from the usage block written by
  // completion_body, since the client sends none.
  FakeModelServer server(testing::http_reply(200, "OK", testing::completion_body("{\"intent\":\"SHELL\"}")));
  const Outcome out = chat(llm_config(server.url()), "be brief");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(reply_text(*out), "{\"intent\":\"SHELL\"}");
  EXPECT_EQ(out->usage.total_tokens, 7u);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].request_line, "POST /v1/chat/completions HTTP/1.1");
  // The exact string pins field order and spacing. The system text is placed before the caller's
  // user message. Temperature 0.1, top_p 0.9 and stream false are not passed by the caller.
  EXPECT_EQ(requests[0].body,
            R"({"model":"qwen2-vl-7b-instruct-q4_k_m","messages":[{"role":"system","content":"be brief"},)"
            R"({"role":"user","content":"hello"}],"temperature":0.1,"top_p":0.9,"stream":false})");
  // Each whole header line is lowered, so names compare case-insensitively. The content type must
  // still match exactly, so an added parameter such as a charset would fail the check.
  bool json_type = false;
  for (const std::string& h : requests[0].header_lines) {
    const std::string lower = [&] {
      std::string s;
      for (char c : h) s += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return s;
    }();
    EXPECT_FALSE(lower.starts_with("authorization:")) << h;
    if (lower == "content-type: application/json") json_type = true;
  }
  EXPECT_TRUE(json_type);
  // A successful call writes no line at all under the client's target.
  EXPECT_TRUE(llm_lines().empty());
}

TEST_F(LlmClientTest, EndpointIsUsedExactlyAsConfigured) {
  FakeModelServer server(testing::http_reply(200, "OK", testing::completion_body("x")));
  // Keeps scheme, host and port from the fake server's URL by cutting at its /v1, then appends a
  // different path and query. Any rewriting of the endpoint would then show in the request line.
  const std::string endpoint = server.url().substr(0, server.url().find("/v1")) + "/custom/path?key=1";
  ASSERT_TRUE(chat(llm_config(endpoint)));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].request_line, "POST /custom/path?key=1 HTTP/1.1");
  // Without a system text the given messages are all there is.
  EXPECT_NE(requests[0].body.find(R"("messages":[{"role":"user","content":"hello"}])"), std::string::npos);
}

// An empty choices array is not an error; reply_text of a response with no first choice is the
// empty string.
TEST_F(LlmClientTest, ReplyWithoutChoicesParsesToAnEmptyReplyText) {
  FakeModelServer server(testing::http_reply(
      200, "OK",
      R"({"id":"c","object":"chat.completion","created":1,"model":"m","choices":[],)"
      R"("usage":{"prompt_tokens":0,"completion_tokens":0,"total_tokens":0}})"));
  const Outcome out = chat(llm_config(server.url()));
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(reply_text(*out), "");
}

TEST_F(LlmClientTest, SuccessfulStatusWithAnUnreadableBodyIsAnLlmErrorWithoutALine) {
  // Each body fails differently: a missing usage object, null content, and text that is not JSON.
  // All three give Kind::Llm with the same parse prefix, and unlike status failures none of them
  // is logged.
  const std::string no_usage =
      R"({"id":"c","object":"chat.completion","created":1,"model":"m","choices":[]})";
  const std::string null_content =
      R"({"id":"c","object":"chat.completion","created":1,"model":"m","choices":[{"index":0,)"
      R"("message":{"role":"assistant","content":null},"finish_reason":"stop"}],)"
      R"("usage":{"prompt_tokens":0,"completion_tokens":0,"total_tokens":0}})";
  for (const std::string& body : {no_usage, null_content, std::string("not json")}) {
    SCOPED_TRACE(body);
    FakeModelServer server(testing::http_reply(200, "OK", body));
    const Outcome out = chat(llm_config(server.url()));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind(), AppError::Kind::Llm);
    EXPECT_TRUE(out.error().message().starts_with("LLM inference error: Failed to parse LLM response: "))
        << out.error().message();
  }
  EXPECT_TRUE(llm_lines().empty());
}

TEST_F(LlmClientTest, OtherStatusesCarryTheStatusWithItsReasonAndTheBodyText) {
  struct Case {
    int status;
    std::string content_type;
    std::string body;
    std::string shown;  // status text and decoded body, as the line shows them
  };
  // The server always sends the reason Whatever, so the shown reason comes from the status code
  // itself, and 599, which has none, shows a placeholder. The body is decoded by its declared
  // charset: the Latin-1 byte E9 becomes é, and the invalid UTF-8 byte FF becomes U+FFFD even with
  // a quoted charset value. A 302 is not followed but reported like any other status.
  const Case cases[] = {
      {503, "text/plain", "busy", "503 Service Unavailable - busy"},
      {599, "text/plain", "odd", "599 <unknown status code> - odd"},
      {404, "text/plain", "", "404 Not Found - "},
      {500, "text/plain; charset=ISO-8859-1", "caf\xE9", "500 Internal Server Error - caf\u00E9"},
      {500, "text/plain; charset=\"utf-8\"", "a\xFF" "b", "500 Internal Server Error - a\uFFFDb"},
      {302, "application/json", "{}", "302 Found - {}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    // A fresh capture per case, so each case is compared against its single expected line alone.
    logs_ = testing::LogCapture();
    FakeModelServer server(testing::http_reply(c.status, "Whatever", c.body, c.content_type));
    const Outcome out = chat(llm_config(server.url()));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind(), AppError::Kind::Llm);
    // The shown text splits at its first " - " into status and body. The error message joins them
    // with ": ", while the log line keeps " - "; for 404 with an empty body the message therefore
    // ends in ": ".
    const std::size_t dash = c.shown.find(" - ");
    EXPECT_EQ(out.error().message(), fmt::format("LLM inference error: Request failed with status {}: {}",
                                                 c.shown.substr(0, dash), c.shown.substr(dash + 3)));
    EXPECT_EQ(llm_lines(), (std::vector<LogLine>{{"ERROR", "vellgard::llm", "LLM request failed: " + c.shown}}));
  }
}

TEST_F(LlmClientTest, ClientFailuresAreHttpErrorsWithTheirLine) {
  // closed_port supplies a port for an endpoint whose request the client fails to send, which
  // gives the sending error text below.
  const std::uint16_t port = platform::net::testing::closed_port();
  const std::string down = fmt::format("http://127.0.0.1:{}/v1/chat/completions", port);
  struct Case {
    std::string endpoint;
    std::string text;  // the HTTP client's error text
  };
  // A refused connection and an unsupported scheme both give Kind::Http with the URL inside the
  // client's text. Their log line says "request error", where status failures say "request
  // failed".
  const Case cases[] = {
      {down, "error sending request for url (" + down + ")"},
      {"ftp://127.0.0.1/x", "builder error for url (ftp://127.0.0.1/x)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    logs_ = testing::LogCapture();
    const Outcome out = chat(llm_config(c.endpoint));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind(), AppError::Kind::Http);
    EXPECT_EQ(out.error().message(), "HTTP request error: " + c.text);
    EXPECT_EQ(llm_lines(), (std::vector<LogLine>{{"ERROR", "vellgard::llm", "LLM request error: " + c.text}}));
  }
}

TEST_F(LlmClientTest, ZeroTimeOutFailsAtOnceWithoutConnecting) {
  FakeModelServer server(testing::http_reply(200, "OK", testing::completion_body("x")));
  // A zero-second limit is reported as a timeout before any connection is made; the fake server
  // counts none.
  const Outcome out = chat(llm_config(server.url(), 0));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), AppError::Kind::Http);
  // std::get throws if the error carries another payload type, which fails the test instead of
  // reading a wrong value.
  const auto& http = std::get<platform::net::HttpError>(out.error().payload());
  EXPECT_TRUE(http.is_timeout);
  EXPECT_EQ(server.connections(), 0);
}

TEST_F(LlmClientTest, ServerThatNeverAnswersIsCutByTheClientsLimit) {
  // An empty script with Hold: the server reads the request but never answers, which is why
  // exactly one request is recorded.
  FakeModelServer server("", FakeModelServer::Then::Hold);
  const Outcome out = chat(llm_config(server.url(), 1));
  ASSERT_FALSE(out);
  // The client's own limit starts first and reports first.
  ASSERT_EQ(out.error().kind(), AppError::Kind::Http) << out.error().message();
  const auto& http = std::get<platform::net::HttpError>(out.error().payload());
  EXPECT_TRUE(http.is_timeout);
  EXPECT_EQ(server.requests().size(), 1u);
  // The expected line reuses the HttpError's display text, so the timeout wording is not fixed
  // here.
  EXPECT_EQ(llm_lines(),
            (std::vector<LogLine>{{"ERROR", "vellgard::llm", "LLM request error: " + http.display()}}));
}

TEST_F(LlmClientTest, BodyThatNeverEndsIsCutWhileReadingAndReportedAsAParseFailure) {
  // The head arrives in time; the body promises more than it sends.
  FakeModelServer server("HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: 100\r\n\r\n{\"id\"",
                         FakeModelServer::Then::Hold);
  // The one-second limit expires while the body is being read. This surfaces as a body decoding
  // failure of Kind::Llm, not as an Http timeout, and writes no line.
  const Outcome out = chat(llm_config(server.url(), 1));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), AppError::Kind::Llm);
  EXPECT_EQ(out.error().message(), "LLM inference error: Failed to parse LLM response: error decoding response body");
  EXPECT_TRUE(llm_lines().empty());
}

// A classification reply is a few words: one far larger is not read on.
TEST_F(LlmClientTest, ReplyFarLargerThanAClassificationIsAParseFailure) {
  // 300 KiB of reply text inside an otherwise normal 200 reply gives the same decode failure
  // message as a body cut off mid-stream.
  FakeModelServer server(testing::http_reply(200, "OK", testing::completion_body(std::string(300 * 1024, 'x'))));
  const Outcome out = chat(llm_config(server.url()));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), AppError::Kind::Llm);
  EXPECT_EQ(out.error().message(), "LLM inference error: Failed to parse LLM response: error decoding response body");
}

// The largest configurable time-out cannot be represented as a deadline:
// it is no limit, and the call is answered.
TEST_F(LlmClientTest, LargestTimeOutIsNoLimit) {
  FakeModelServer server(testing::http_reply(200, "OK", testing::completion_body("{\"intent\":\"SHELL\"}")));
  const Outcome out = chat(llm_config(server.url(), std::numeric_limits<std::uint64_t>::max()));
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(reply_text(*out), "{\"intent\":\"SHELL\"}");
}

TEST(LlmClientCreate, TotalLimitIsTheConfiguredTimeOutAndNothingElseIsSet) {
  auto client = LlmClient::create(llm_config("http://127.0.0.1:1/", 7));
  ASSERT_TRUE(client);
  const auto& s = client->http_settings();
  // 7 seconds become 7000 ms of total limit; connect, idle-pool and keep-alive stay unset, so only
  // the total limit bounds a call.
  EXPECT_EQ(s.total_timeout, std::chrono::milliseconds(7000));
  EXPECT_FALSE(s.connect_timeout);
  EXPECT_FALSE(s.pool_idle_timeout);
  EXPECT_FALSE(s.tcp_keepalive);
  // A time-out beyond what the clock holds stays a long, positive limit.
  EXPECT_GT(llm_client_settings(llm_config("x", std::numeric_limits<std::uint64_t>::max())).total_timeout->count(), 0);
}

TEST(DecodeBodyText, FollowsTheCharsetAndTheByteOrderMark) {
  struct Case {
    std::string body;
    std::optional<std::string> content_type;
    std::string text;
  };
  // Precedence traced by the cases: a byte order mark overrides the named charset, so FF FE reads
  // as UTF-16 little-endian even when Latin-1 is named. The charset parameter is matched
  // case-insensitively, and an unknown or missing charset falls back to UTF-8 with replacement
  // characters. A bare utf-16 without a mark reads little-endian, and an empty body stays empty.
  const Case cases[] = {
      {"plain", std::nullopt, "plain"},
      {"caf\xC3\xA9", std::nullopt, "caf\u00E9"},
      {"caf\xE9", std::nullopt, "caf\uFFFD"},  // no charset: UTF-8
      {"caf\xE9", "text/plain;charset=latin1", "caf\u00E9"},
      {"\x80", "text/plain; CHARSET=us-ascii", "\u20AC"},  // read as windows-1252
      {"caf\xE9", "text/plain; charset=no-such-charset", "caf\uFFFD"},
      {std::string("\xFF\xFEh\0i\0", 6), "text/plain; charset=iso-8859-1", "hi"},  // the mark wins
      {std::string("\xFE\xFF\0h\0i", 6), std::nullopt, "hi"},
      {"\xEF\xBB\xBFok", std::nullopt, "ok"},
      {std::string("h\0i\0", 4), "text/plain; charset=utf-16", "hi"},
      {"", "text/plain; charset=utf-8", ""},
  };
  for (const Case& c : cases) {
    // The expected text is traced because several inputs are raw bytes that print poorly.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(decode_body_text(c.body, c.content_type), c.text);
  }
}

}  // namespace
}  // namespace vellgard::llm
