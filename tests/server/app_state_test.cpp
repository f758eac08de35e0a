/*
 * Checks how ProxyServer::create turns a configuration into a server state. The bind text must
 * parse as an IPv4 or bracketed IPv6 socket address. The shared upstream client takes its total
 * time-out from upstream_timeout_secs. AppState::clone shares the client, request counter and
 * stats record but holds its own configuration and pipeline. The fixed model-list and health
 * replies are compared byte for byte.
 */
#include "server/app_state.hpp"

#include <gtest/gtest.h>

#include "server/handlers.hpp"

namespace vellgard::server {
namespace {

// Starts from the built-in configuration and changes only the bind text, so a failure can come
// from that text alone.
config::Config with_bind(std::string bind) {
  config::Config c = config::Config::built_in();
  c.server.bind = std::move(bind);
  return c;
}

TEST(ProxyServerCreate, RefusesBindTextsThatAreNotSocketAddresses) {
  // A missing port, a host name, blanks at either end, unbracketed IPv6, a port above 65535 and
  // the empty text all give the same validation error, reported as status 500.
  for (const char* bind : {"127.0.0.1", "localhost:8080", " 127.0.0.1:8080", "127.0.0.1:8080 ", "::1:8080",
                           "127.0.0.1:65536", ""}) {
    SCOPED_TRACE(bind);
    auto server = ProxyServer::create(with_bind(bind));
    ASSERT_FALSE(server);
    EXPECT_EQ(server.error().debug_text(),
              "Config(Validation(\"Invalid bind address: invalid socket address syntax\"))");
    EXPECT_EQ(server.error().status(), 500);
  }
}

TEST(ProxyServerCreate, AcceptsIpv4AndBracketedIpv6) {
  // Each pair is the bind text and how the parsed address prints; port 0 is accepted.
  for (auto [bind, shown] : {std::pair{"[::1]:8080", "[::1]:8080"}, std::pair{"0.0.0.0:0", "0.0.0.0:0"},
                             std::pair{"127.0.0.1:8080", "127.0.0.1:8080"}}) {
    SCOPED_TRACE(bind);
    auto server = ProxyServer::create(with_bind(bind));
    ASSERT_TRUE(server) << server.error().debug_text();
    EXPECT_EQ(server->addr.to_string(), shown);
  }
}

TEST(ProxyServerCreate, SharedClientTakesTheConfiguredTimeOut) {
  config::Config c = config::Config::built_in();
  // Seven seconds becomes a 7000 ms total time-out, while the connect, idle and keep-alive values
  // checked below do not follow this setting.
  c.server.upstream_timeout_secs = 7;
  auto server = ProxyServer::create(c);
  ASSERT_TRUE(server);
  const auto& s = server->state.client->settings();
  EXPECT_EQ(s.total_timeout, std::chrono::milliseconds(7000));
  EXPECT_EQ(s.connect_timeout, std::chrono::milliseconds(10000));
  EXPECT_EQ(s.pool_idle_timeout, std::chrono::seconds(30));
  EXPECT_EQ(s.tcp_keepalive, std::chrono::seconds(15));

  // The largest seconds value does not fit in milliseconds, and the conversion must still leave a
  // positive total rather than wrapping to zero or below.
  c.server.upstream_timeout_secs = std::numeric_limits<std::uint64_t>::max();
  EXPECT_GT(shared_client_settings(c).total_timeout->count(), 0);
}

TEST(AppStateClone, SharesClientCounterAndStatsButOwnsConfigAndPipeline) {
  auto server = ProxyServer::create(config::Config::built_in());
  ASSERT_TRUE(server);
  AppState copy = server->state.clone();
  // Two empty handles would compare equal as well.
  ASSERT_NE(server->state.client, nullptr);
  ASSERT_NE(server->state.requests_processed, nullptr);
  ASSERT_NE(server->state.stats, nullptr);
  // Comparing raw pointers shows that the clone holds the same objects, not copies with equal
  // content.
  EXPECT_EQ(copy.client.get(), server->state.client.get());
  EXPECT_EQ(copy.requests_processed.get(), server->state.requests_processed.get());
  EXPECT_EQ(copy.stats.get(), server->state.stats.get());

  // An update through the clone is seen through the original.
  ASSERT_EQ(server->state.requests_processed->snapshot(), 0u);
  copy.requests_processed->write([](std::uint64_t& n) { ++n; });
  copy.stats->write([](ProxyStats& s) { s.record_bypass_request("m", 0, 0); });
  EXPECT_EQ(server->state.requests_processed->snapshot(), 1u);
  EXPECT_EQ(server->state.stats->snapshot().remote.bypass_requests, 1u);

  // Its own configuration has the same content, and its own pipeline was
  // built from it.
  EXPECT_EQ(copy.config, server->state.config);
  EXPECT_EQ(copy.pipeline.config(), copy.config);
}

TEST(FixedEndpoints, ModelListAndHealthBodies) {
  config::Config c = config::Config::built_in();
  // The quotes in the model name show that the id is JSON-escaped; the keys in the expected body
  // appear in byte order.
  c.llm.model = "qwen \"local\"";
  auto server = ProxyServer::create(c);
  ASSERT_TRUE(server);
  auto models = list_models_handler(server->state);
  EXPECT_EQ(models.status, 200);
  EXPECT_EQ(models.headers.get("content-type"), "application/json");
  EXPECT_EQ(std::get<std::string>(models.body),
            "{\"data\":[{\"created\":1700000000,\"id\":\"qwen \\\"local\\\"\",\"object\":\"model\","
            "\"owned_by\":\"vellgard\"}],\"object\":\"list\"}");

  auto health = health_handler();
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.headers.get("content-type"), "application/json");
  EXPECT_EQ(std::get<std::string>(health.body), "{\"service\":\"vellgard\",\"status\":\"healthy\",\"version\":\"0.1.0\"}");
}

}  // namespace
}  // namespace vellgard::server
