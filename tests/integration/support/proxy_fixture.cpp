/*
 * Supports the chat-route tests: it reads /stats replies by dotted JSON paths and checks the
 * proxy's 502 upstream error. ProxyFixture builds its server lazily, from a configuration that
 * points at the two fake upstreams, and sends requests with the test's protocol parameter.
 */
#include "integration/support/proxy_fixture.hpp"

#include <fmt/format.h>

#include <regex>
#include <stdexcept>

#include "platform/json/reader.hpp"

namespace vellgard::testing {

// Takes one key per dot, e.g. "per_model.gpt-x.input_tokens" looks up per_model, then gpt-x, then
// input_tokens; a non-object or a missing key gives null, and a key that contains a dot can't be
// reached.
const platform::json::Value* StatsReply::find(std::string_view path) const {
  const platform::json::Value* v = &doc;
  while (!path.empty()) {
    const auto dot = path.find('.');
    const auto* o = v->get_if<platform::json::Object>();
    v = o != nullptr ? o->find(path.substr(0, dot)) : nullptr;
    if (v == nullptr) return nullptr;
    path = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
  }
  return v;
}

std::optional<std::uint64_t> StatsReply::get(std::string_view path) const {
  const platform::json::Value* v = find(path);
  const auto* n = v != nullptr ? v->get_if<std::uint64_t>() : nullptr;
  return n != nullptr ? std::optional(*n) : std::nullopt;
}

std::string StatsReply::counters() const {
  // Removes each "requests_processed":N from the raw text, e.g. {"a":1,"requests_processed":7}
  // becomes {"a":1,}, so bodies that differ only in that counter compare equal.
  return std::regex_replace(body, std::regex("\"requests_processed\":[0-9]+"), "");
}

StatsReply fetch_stats(Proto proto, const std::string& url) {
  const HttpResult r = http_get(proto, url);
  auto doc = platform::json::parse(r.body);
  if (r.status != 200 || !doc) throw std::runtime_error("no /stats reply: " + r.error + " " + r.body);
  return {std::move(*doc), r.body};
}

void expect_upstream_error(const HttpResult& r, std::string_view message) {
  ASSERT_EQ(r.curl_code, 0) << r.error;
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.header("content-type"), "application/json");
  // The doubled braces are literal JSON braces; the body must match byte for byte.
  EXPECT_EQ(r.body, fmt::format(R"({{"error":{{"code":"UPSTREAM_ERROR","message":"Upstream error: {}"}}}})", message));
}

config::Config ProxyFixture::config() const {
  config::Config c = config::Config::built_in();
  c.server.upstream_url = remote_.url() + "/v1";
  c.llm.endpoint = llm_.url() + llm_path_;
  c.llm.model = std::string(kLocalModel);
  return c;
}

void ProxyFixture::start(config::Config c) {
  // The old server is destroyed before the new one is made.
  server_.reset();
  server_.emplace(std::move(c));
}

TestServer& ProxyFixture::server() {
  // Made on first use, so a test that overrides config() or calls start first chooses the setup.
  if (!server_) start(config());
  return *server_;
}

RequestSpec ProxyFixture::chat_spec(std::string body, HeaderList headers) {
  return json_post(server().url(kChatPath), std::move(body), std::move(headers));
}

HttpResult ProxyFixture::chat(std::string body, HeaderList headers) {
  return http_request(GetParam(), chat_spec(std::move(body), std::move(headers)));
}

StatsReply ProxyFixture::stats() { return fetch_stats(GetParam(), server().url("/stats")); }

}  // namespace vellgard::testing
