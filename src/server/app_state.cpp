/*
 * Builds the application state at start-up and clones it for the router. create checks the bind
 * address and then builds the pipeline and the shared HTTP client, returning the first failure as
 * an AppError. clone makes a fresh pipeline but copies the shared pointers, so both states count
 * into the same counter and statistics.
 */
#include "server/app_state.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "config/config_error.hpp"
#include "server/forward.hpp"

namespace vellgard::server {

AppState AppState::clone() const {
  config::Config own = config;
  // The pipeline is rebuilt from the configuration rather than copied; only the client, counter
  // and statistics pointers are shared with the original.
  auto pipeline = pipeline::Pipeline::create(config);
  if (!pipeline) {
    const std::string line = fmt::format("Failed to clone pipeline: {}\n", pipeline.error().debug_text());
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    // A failed clone ends the process instead of returning an error.
    std::exit(1);
  }
  return AppState{std::move(own), std::move(*pipeline), client, requests_processed, stats, remote_chat_endpoint};
}

platform::net::HttpClientSettings shared_client_settings(const config::Config& config) {
  using std::chrono::milliseconds;
  // A configured time-out too large for the clock type means "practically
  // never" rather than an overflow into a negative limit.
  constexpr std::uint64_t kMaxSecs = static_cast<std::uint64_t>(std::numeric_limits<milliseconds::rep>::max() / 1000);
  const std::uint64_t secs = std::min(config.server.upstream_timeout_secs, kMaxSecs);

  platform::net::HttpClientSettings settings;
  settings.total_timeout = milliseconds(static_cast<milliseconds::rep>(secs) * 1000);
  settings.connect_timeout = milliseconds(10'000);
  settings.pool_idle_timeout = std::chrono::seconds(30);
  settings.tcp_keepalive = std::chrono::seconds(15);
  return settings;
}

Result<ProxyServer, AppError> ProxyServer::create(config::Config config) {
  // The bind address is checked first, so a bad address fails before any pipeline or client is
  // built.
  auto addr = platform::net::parse_socket_addr(config.server.bind);
  if (!addr) {
    return unexpected(AppError::config(config::ConfigError::validation(
        fmt::format("Invalid bind address: {}", platform::net::kInvalidSocketAddr))));
  }

  auto pipeline = pipeline::Pipeline::create(config);
  if (!pipeline) return unexpected(std::move(pipeline.error()));

  auto client = platform::net::HttpClient::create(shared_client_settings(config));
  if (!client) return unexpected(AppError::config(config::ConfigError::validation(client.error().display())));

  // Computed before config is moved into the state, since the moved-from config cannot be read
  // afterwards.
  std::string chat_url = remote_chat_url(config);
  AppState state{std::move(config),
                 std::move(*pipeline),
                 std::move(*client),
                 std::make_shared<RequestCounter>(0),
                 std::make_shared<SharedStats>(),
                 std::move(chat_url)};
  // The parsed address is kept beside the state for the listener.
  return ProxyServer{std::move(state), *addr};
}

}  // namespace vellgard::server
