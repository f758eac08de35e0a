#pragma once
// Internal to net/client (outsiders include platform/net/client/client.hpp).
// What ended a failed upstream transfer, as either client engine saw it,
// and the one renderer of the client errors built from it: the kind, the
// URL where the kind has one, the chain of causes, and the connect and
// time-out classifications that the failure lines print. Engine-neutral:
// libcurl's engine maps its codes onto it (curl_error.hpp), the built-in
// engine fills it itself. Pure functions, no event loop.
#include <optional>
#include <string>
#include <string_view>

#include "platform/net/client/http_error.hpp"

namespace vellgard::platform::net {

struct TransferFailure {
  enum class Cause {
    // The connection to the service could not be established: name
    // resolution, TCP connect, a proxy's or the TLS handshake.
    Connect,
    // The client's own limit ran out (the total limit, or the connect limit
    // before the connection stood).
    TimedOut,
    // Anything else: sending, the reply head, the body.
    Other,
  };
  Cause cause = Cause::Other;
  // The lower layer's own text ("Failed to connect to 127.0.0.1 port 1 after
  // 0 ms: Couldn't connect to server", "Empty reply from server"); not shown
  // for TimedOut, which has its own.
  std::string detail;
  int os_errno = 0;  // the operating system's error behind it, 0 when none
  // The connection had been established (TCP, and TLS for https) when the
  // transfer failed; a time-out before that is a connect failure.
  bool connected = false;
};

// Texts both engines write alike.
// The client's own time-out (total or connect limit).
inline constexpr std::string_view kTimedOut = "operation timed out";
// The direct cause of every failed body.
inline constexpr std::string_view kBodyFailed = "request or response body error";
// The connection ended before any reply byte (also after informational
// heads only).
inline constexpr std::string_view kEmptyReply = "Empty reply from server";
// The transfer ended without a reply head and without a failure of its own.
inline constexpr std::string_view kNothingReturned = "Server returned nothing (no headers, no data)";
// Malformed reply heads: a status below 100, a bare CR in a line, any other
// control byte but tab in a field value.
inline constexpr std::string_view kBadStatus = "Unsupported response code in HTTP response";
inline constexpr std::string_view kBadLineEnding = "bad line ending";
inline constexpr std::string_view kBadValue = "bad value";

// A failure before the reply head arrived: Request kind with the URL.
HttpError send_error(const TransferFailure& failure, std::string url);
// A failure while the reply body was being received: Decode kind without a
// URL, its direct cause the Body error, then what broke the body.
HttpError body_error(const TransferFailure& failure);
// A limit of 0: the request fails at once as timed out, before any
// connection is made.
HttpError zero_limit_error(std::string url, bool connect_limit);
HttpError builder_error(std::optional<std::string> url, std::string cause);
// The body failure of a transfer that was cancelled.
HttpError cancelled_error();
// A body read whole that passed `limit` bytes.
HttpError body_too_large_error(std::size_t limit);

}  // namespace vellgard::platform::net
