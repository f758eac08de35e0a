#pragma once
// How a failed call to a service is described: the client's error message
// carries only the HTTP client error's own text (HttpError::display), the
// log line its whole chain of causes and the shared fields below.
#include <chrono>
#include <string>

#include "platform/net/client/client.hpp"

namespace vellgard::server {

// The error's text, then " → " and the text of each cause in turn.
std::string format_error_chain(const platform::net::HttpError& error);
// The same rule, for an error met while reading a streamed body.
std::string format_stream_error_chain(const platform::net::HttpError& error);

// Seconds since `start` on the monotonic clock, in single precision (whole
// seconds plus nanoseconds / 1e9): what the elapsed={:.1f}s fields print.
float elapsed_secs(std::chrono::steady_clock::time_point start);

}  // namespace vellgard::server
