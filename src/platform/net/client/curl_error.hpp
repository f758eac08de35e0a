#pragma once
// Internal to net/client (outsiders include platform/net/client/client.hpp).
// libcurl's side of the client errors: the URL check done before any
// transfer starts, and the mapping of a failed transfer's code onto the
// engine-neutral failure record. Pure functions, no event loop.
#include <curl/curl.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/net/client/http_error.hpp"
#include "platform/net/client/transfer_failure.hpp"
#include "platform/result.hpp"

namespace vellgard::platform::net::curl {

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

// What libcurl reported about a transfer that failed (its code, the error
// buffer's text, CURLINFO_OS_ERRNO, whether the connection stood), as the
// engine-neutral record: the error buffer's text, or the code's generic
// text when libcurl left none.
TransferFailure failure_of(CURLcode code, std::string_view detail, int os_errno, bool connected);

}  // namespace vellgard::platform::net::curl
