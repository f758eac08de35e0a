#pragma once
// The shared application state and the server object that start-up builds.
//
// The router serves a clone of the server object's state: the clone has its
// own configuration copy and its own pipeline, and shares the HTTP client,
// the request counter and the statistics with the original. Nothing in a
// state is replaced after start-up; config and pipeline are read without a
// lock, the counter and the statistics only through their own calls
// (locked.hpp).
#include <cstdint>
#include <memory>
#include <string>

#include "config/config.hpp"
#include "error/app_error.hpp"
#include "pipeline/pipeline.hpp"
#include "platform/net/client/client.hpp"
#include "platform/net/socket_addr.hpp"
#include "platform/result.hpp"
#include "server/locked.hpp"
#include "server/stats.hpp"

namespace vellgard::server {

using RequestCounter = AtomicCounter;
using SharedStats = Sharded<ProxyStats>;

struct AppState {
  config::Config config;
  pipeline::Pipeline pipeline;
  std::shared_ptr<platform::net::HttpClient> client;
  std::shared_ptr<RequestCounter> requests_processed;
  std::shared_ptr<SharedStats> stats;
  // remote_chat_url(config), made once with the state: where the remote
  // ways post.
  std::string remote_chat_endpoint;

  // A second state for the router (see above). When its pipeline cannot be
  // built the process stops: "Failed to clone pipeline: " and the error's
  // debug text on standard error, exit status 1.
  AppState clone() const;
};

// The settings of the shared HTTP client: the configured upstream time-out
// as the total limit of a request, 10 s to connect, idle connections closed
// after 30 s, TCP keep-alive 15 s. A configured time-out of 0 gives a total
// limit of 0 ms, which the client must treat as "fails at once", not as
// "no limit".
platform::net::HttpClientSettings shared_client_settings(const config::Config& config);

struct ProxyServer {
  AppState state;
  platform::net::SocketAddr addr;

  // Parses server.bind, builds the pipeline from a copy of the configuration,
  // the shared HTTP client, a zero counter and empty statistics. Errors:
  // Config(Validation("Invalid bind address: invalid socket address syntax")),
  // the pipeline's own error, or Config(Validation(<client error text>)).
  static Result<ProxyServer, AppError> create(config::Config config);
};

}  // namespace vellgard::server
