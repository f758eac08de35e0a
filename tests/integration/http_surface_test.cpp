// The router over real HTTP/1.1 and HTTP/2 connections: the fixed
// endpoints, CORS and the unknown-path answer (the chat route has its own
// tests).
#include <gtest/gtest.h>

#include "integration/support/support.hpp"
#include "platform/net/socket_addr.hpp"

namespace vellgard::testing {
namespace {

// Expected value of the single vary header the CORS layer adds; expect_cors also requires exactly
// one vary header, so a second or merged one fails the check.
const char* kVary = "origin, access-control-request-method, access-control-request-headers";

// These URLs and the model name reappear verbatim in responses: /stats reports them as "upstream"
// and "local_llm", and /v1/models lists the model as its only id.
config::Config test_config() {
  config::Config c = config::Config::built_in();
  c.server.upstream_url = "https://remote.example.test/v1";
  c.llm.endpoint = "http://127.0.0.1:9/v1/chat/completions";
  c.llm.model = "local-test-model";
  return c;
}

// Each test runs once per Proto value, and gtest builds a fresh fixture per run, so every run gets
// its own TestServer with counters starting at zero.
class HttpSurface : public ::testing::TestWithParam<Proto> {
 protected:
  HttpResult get(const std::string& path) { return http_get(GetParam(), server_.url(path)); }
  // Headers and body are moved into the spec; the protocol under test comes from the test
  // parameter.
  HttpResult send(std::string method, const std::string& path, HeaderList headers = {},
                  std::optional<std::string> body = std::nullopt) {
    RequestSpec spec;
    spec.method = std::move(method);
    spec.url = server_.url(path);
    spec.headers = std::move(headers);
    spec.body = std::move(body);
    return http_request(GetParam(), spec);
  }
  void expect_cors(const HttpResult& r) {
    EXPECT_EQ(r.header("access-control-allow-origin"), "*");
    EXPECT_EQ(r.header("vary"), kVary);
    EXPECT_EQ(r.header_count("vary"), 1u);
  }
  // Checks that the client really spoke the protocol being tested: HTTP/2 reports "2", HTTP/1.1
  // reports "1.1".
  void expect_version(const HttpResult& r) { EXPECT_EQ(r.http_version, GetParam() == Proto::Http2 ? "2" : "1.1"); }

  TestServer server_{test_config()};
};

// The fixed endpoints ignore the method: PUT and DELETE get the same 200 body as GET.
TEST_P(HttpSurface, FixedEndpointsAnswerTheirBodiesForEveryMethod) {
  const std::vector<std::pair<std::string, std::string>> endpoints = {
      {"/health", "{\"service\":\"vellgard\",\"status\":\"healthy\",\"version\":\"0.1.0\"}"},
      {"/v1/models",
       "{\"data\":[{\"created\":1700000000,\"id\":\"local-test-model\",\"object\":\"model\",\"owned_by\":\"vellgard\"}],"
       "\"object\":\"list\"}"},
  };
  for (const auto& [path, body] : endpoints) {
    for (const char* method : {"GET", "POST", "PUT", "DELETE"}) {
      SCOPED_TRACE(path + " " + method);
      auto r = send(method, path);
      ASSERT_EQ(r.curl_code, 0) << r.error;
      expect_version(r);
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, body);
      EXPECT_EQ(r.header("content-type"), "application/json");
      expect_cors(r);
    }
  }
}

// The query string is dropped before matching, so "/health?probe=1" still reaches /health.
TEST_P(HttpSurface, QueryIsIgnoredForMatching) {
  auto r = get("/health?probe=1");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"service\":\"vellgard\",\"status\":\"healthy\",\"version\":\"0.1.0\"}");
}

// The whole body is compared exactly. Keys are in alphabetical order at each level, so adding a
// statistic or changing the order breaks this test.
TEST_P(HttpSurface, StatsStartAtZero) {
  auto r = get("/stats");
  ASSERT_EQ(r.curl_code, 0) << r.error;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json");
  expect_cors(r);
  EXPECT_EQ(r.body,
            "{\"image_pipeline_enabled\":true,"
            "\"llm\":{\"input_tokens\":0,\"output_tokens\":0,\"requests\":0,\"stream_input_tokens\":0,"
            "\"stream_output_tokens\":0,\"stream_requests\":0,\"total_tokens\":0},"
            "\"local\":{\"input_tokens_estimated\":0,\"requests\":0},"
            "\"local_llm\":\"http://127.0.0.1:9/v1/chat/completions\","
            "\"per_model\":{},"
            "\"remote\":{\"bypass_requests\":0,\"input_tokens\":0,\"output_tokens\":0,\"requests\":0,"
            "\"stream_input_tokens\":0,\"stream_mid_errors\":0,\"stream_output_tokens\":0,\"stream_requests\":0,"
            "\"total_input_tokens\":0,\"total_output_tokens\":0,\"total_tokens\":0},"
            "\"requests_processed\":0,\"tool_execution_enabled\":true,"
            "\"upstream\":\"https://remote.example.test/v1\"}");
}

TEST_P(HttpSurface, StatsReportWhatTheRoutersStateRecords) {
  // The router's state shares its counter and statistics with the server
  // object's state; /stats reads them through the router.
  server_.state().requests_processed->write([](std::uint64_t& n) { n += 2; });
  // One remote request with 12 input and 3 output tokens shows up under per_model as requests 1
  // and total_tokens 15 (12 + 3).
  server_.state().stats->write([](server::ProxyStats& s) { s.record_remote_request("gpt-x", 12, 3); });
  auto r = get("/stats");
  EXPECT_NE(r.body.find("\"per_model\":{\"gpt-x\":{\"input_tokens\":12,\"output_tokens\":3,\"requests\":1,"
                        "\"stream_requests\":0,\"total_tokens\":15}}"),
            std::string::npos)
      << r.body;
  EXPECT_NE(r.body.find("\"requests_processed\":2,"), std::string::npos) << r.body;
  // The counter was written through state() and read back through original_state(), which shows
  // both share the same counter.
  EXPECT_EQ(server_.original_state().requests_processed->snapshot(), 2u);
}

TEST_P(HttpSurface, PreflightIsAnsweredByTheCorsLayerOnAnyPath) {
  // The three header sets are no request headers, an origin plus requested method, and requested
  // headers only; the preflight answer must be the same for all of them.
  const std::vector<HeaderList> header_sets = {
      {},
      {{"origin", "http://app.example"}, {"access-control-request-method", "POST"}},
      {{"access-control-request-headers", "authorization, x-vellgard-bypass"}},
  };
  // "/nowhere" gets 200 here rather than 404, which shows that OPTIONS is answered before path
  // routing.
  for (const char* path : {"/v1/chat/completions", "/health", "/nowhere"}) {
    for (const auto& headers : header_sets) {
      SCOPED_TRACE(path);
      auto r = send("OPTIONS", path, headers);
      ASSERT_EQ(r.curl_code, 0) << r.error;
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, "");
      EXPECT_EQ(r.header("access-control-allow-origin"), "*");
      EXPECT_EQ(r.header("access-control-allow-methods"), "GET,POST,OPTIONS");
      EXPECT_EQ(r.header("access-control-allow-headers"), "*");
      EXPECT_EQ(r.header("vary"), kVary);
      // A preflight reply has an empty body and no content-type.
      EXPECT_FALSE(r.header("content-type").has_value());
    }
  }
  // The chat handler never ran, so nothing was counted.
  EXPECT_EQ(server_.state().requests_processed->snapshot(), 0u);
}

TEST_P(HttpSurface, UnknownPathsGet404WithAnEmptyBody) {
  // Trailing slashes, different case, extra segments and suffixes all miss, so path matching is
  // exact and case-sensitive.
  for (const char* path : {"/", "/v1", "/health/", "/HEALTH", "/v1/chat/completions/x", "/stats.json"}) {
    for (const char* method : {"GET", "POST"}) {
      SCOPED_TRACE(std::string(method) + " " + path);
      auto r = send(method, path);
      ASSERT_EQ(r.curl_code, 0) << r.error;
      EXPECT_EQ(r.status, 404);
      EXPECT_EQ(r.body, "");
      expect_cors(r);
    }
  }
}

TEST_P(HttpSurface, ManyRequestsOnConcurrentConnections) {
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  // 8 threads each send 10 requests, all to the same server, so 80 successes are expected.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        if (get("/health").status == 200) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 80);
}

// proto_name turns each parameter into the test-name suffix.
INSTANTIATE_TEST_SUITE_P(Protocols, HttpSurface, ::testing::Values(Proto::Http1, Proto::Http2),
                         [](const auto& info) { return proto_name(info.param); });

}  // namespace
}  // namespace vellgard::testing
