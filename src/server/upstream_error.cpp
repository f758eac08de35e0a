/*
 * Log helpers for failed service calls: the error's cause chain as text and elapsed seconds.
 */
#include "server/upstream_error.hpp"

namespace vellgard::server {

std::string format_error_chain(const platform::net::HttpError& error) { return error.chain(); }

std::string format_stream_error_chain(const platform::net::HttpError& error) { return error.chain(); }

// Example: 2.345 s elapsed gives secs 2 and nanos 345000000, so 2.345f.
float elapsed_secs(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - secs);
  return static_cast<float>(secs.count()) + static_cast<float>(nanos.count()) / 1'000'000'000.0f;
}

}  // namespace vellgard::server
