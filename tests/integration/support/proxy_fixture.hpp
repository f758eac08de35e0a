#pragma once
// The fixture of the chat-route tests, beside those of support.hpp:
//
//   ProxyFixture   the proxy (a TestServer, made on first use) between the
//                  test and two FakeUpstreams, the remote API and the local
//                  model server, with the process's log lines captured;
//                  parameterised by the client's protocol.
//   StatsReply     one /stats reply, read by dotted paths (fetch_stats).
//   expect_upstream_error  the proxy's 502 for a service that failed.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "integration/support/support.hpp"
#include "platform/json/value.hpp"

namespace vellgard::testing {

// The model name the configuration gives the local model server.
inline constexpr std::string_view kLocalModel = "local-model";
// The proxy's chat route.
inline constexpr const char* kChatPath = "/v1/chat/completions";

// One /stats reply. get("remote.stream_requests"),
// get("per_model.gpt-x.input_tokens"): absent when a step is missing or the
// value is not an unsigned integer.
struct StatsReply {
  platform::json::Value doc;
  std::string body;

  // The value at `path` (the whole document for an empty one); null when a
  // step is missing.
  const platform::json::Value* find(std::string_view path) const;
  std::optional<std::uint64_t> get(std::string_view path) const;
  // Everything in the body but the request counter: equal before and after
  // a request that was counted as processed and changed nothing else.
  std::string counters() const;
};
// Throws std::runtime_error when the reply is not a 200 with JSON.
StatsReply fetch_stats(Proto proto, const std::string& url);

// The proxy's answer for a service that failed: 502, JSON, code
// UPSTREAM_ERROR and the message "Upstream error: <message>".
void expect_upstream_error(const HttpResult& r, std::string_view message);

class ProxyFixture : public ::testing::TestWithParam<Proto> {
 protected:
  // `llm_path`: the path of the local model server's endpoint.
  explicit ProxyFixture(std::string llm_path) : llm_path_(std::move(llm_path)) {}

  // The configuration server() starts with: the built-in one with the
  // remote API at remote_ (upstream-url ending in /v1) and the local model
  // server at llm_ under the name kLocalModel.
  virtual config::Config config() const;
  // The server is made on first use with config(), or here with another.
  void start(config::Config c);
  TestServer& server();

  // A JSON POST of `body` to the chat route, `headers` first.
  RequestSpec chat_spec(std::string body, HeaderList headers = {});
  HttpResult chat(std::string body, HeaderList headers = {});
  StatsReply stats();

  LogCapture log_;
  FakeUpstream remote_;
  FakeUpstream llm_;
  std::optional<TestServer> server_;  // last: stopped before the services go

 private:
  std::string llm_path_;
};

}  // namespace vellgard::testing
