#pragma once
// The HTTP client over libcurl (multi interface driven by each worker's
// event loop). This header is the client's shell: its settings and its
// construction. Sending a request and reading the reply, whole or chunk by
// chunk with back-pressure, come with the request paths that use them.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.hpp"

namespace vellgard::platform::net {

struct HttpClientSettings {
  // Total time limit of one request, from sending until its reply body has
  // been read to the end (streamed bodies included).
  std::optional<std::chrono::milliseconds> total_timeout;
  std::optional<std::chrono::milliseconds> connect_timeout;
  std::optional<std::chrono::seconds> pool_idle_timeout;
  std::optional<std::chrono::seconds> tcp_keepalive;
};

// An HTTP client error: a kind, the URL where the kind has one, a chain of
// underlying causes, and the classifications that the failure lines print.
struct HttpError {
  enum class Kind { Builder, Request, Redirect, Body, Decode };
  Kind kind = Kind::Request;
  std::optional<std::string> url;
  std::vector<std::string> causes;  // outermost first
  bool is_connect = false;
  bool is_timeout = false;

  // "builder error", "error sending request", "error following redirect",
  // "request or response body error", "error decoding response body";
  // followed by " for url (" url ")" when the error carries a URL.
  std::string display() const;
  std::string debug() const;
};

class HttpClient {
 public:
  // Fails with a Builder error when libcurl cannot be initialised.
  static Result<std::shared_ptr<HttpClient>, HttpError> create(HttpClientSettings settings);
  const HttpClientSettings& settings() const { return settings_; }

 private:
  explicit HttpClient(HttpClientSettings settings) : settings_(std::move(settings)) {}
  HttpClientSettings settings_;
};

}  // namespace vellgard::platform::net
