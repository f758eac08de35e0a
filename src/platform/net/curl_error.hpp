#pragma once
// From libcurl's outcomes to HttpErrors: the URL check done before any
// transfer starts, and the mapping of a failed transfer (its code, error
// buffer and operating-system error) to a kind, causes and the connect and
// time-out classifications. Pure functions, no event loop.
#include <curl/curl.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/net/http_error.hpp"
#include "platform/result.hpp"

namespace vellgard::platform::net::curl {

// The text of the client's own time-out (total or connect limit).
inline constexpr std::string_view kTimedOut = "operation timed out";
// Malformed reply heads, worded alike by both engines: a status below 100,
// a bare CR in a line, any other control byte but tab in a field value.
inline constexpr std::string_view kBadStatus = "Unsupported response code in HTTP response";
inline constexpr std::string_view kBadLineEnding = "bad line ending";
inline constexpr std::string_view kBadValue = "bad value";

// The URL as libcurl's URL parser normalises it. A text that does not parse
// is a Builder error without a URL; one that parses but has no host, or
// whose scheme is neither http nor https, a Builder error with the
// normalised URL (nothing is sent for it either way).
Result<std::string, HttpError> check_url(std::string_view url);

// The pieces of a URL that check_url accepted, as libcurl's URL parser
// reads them: the host as written in the URL (an IPv6 address in
// brackets), the port only when the URL names one.
struct UrlParts {
  std::string scheme;
  std::string host;
  std::string port;
  std::string path;
  std::optional<std::string> query;
  bool has_user = false;  // user information before the host
};
std::optional<UrlParts> url_parts(const std::string& url);

// What libcurl reported about a transfer that failed.
struct Failure {
  CURLcode code = CURLE_OK;
  std::string detail;  // the error buffer's text; empty when libcurl left none
  int os_errno = 0;    // CURLINFO_OS_ERRNO
  // The connection had been established (TCP, and TLS for https) when the
  // transfer failed; a time-out before that is a connect failure.
  bool connected = false;
};

// A failure before the reply head arrived: Request kind with the URL.
HttpError send_error(const Failure& failure, std::string url);
// A failure while the reply body was being received: Decode kind without a
// URL, its direct cause the Body error, then what broke the body.
HttpError body_error(const Failure& failure);
// A limit of 0: the request fails at once as timed out, before any
// connection is made (libcurl itself reads 0 as "no limit").
HttpError zero_limit_error(std::string url, bool connect_limit);
HttpError builder_error(std::optional<std::string> url, std::string cause);

}  // namespace vellgard::platform::net::curl
