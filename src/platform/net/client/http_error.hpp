#pragma once
// Internal to net/client; outsiders reach HttpError and shown_url through
// platform/net/client/client.hpp, which includes this header.
// An HTTP client error: a kind, the URL where the kind has one, a chain of
// underlying causes, and the connect and time-out classifications that the
// failure lines print. Plain data, safe to move between threads; no Asio.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellgard::platform::net {

struct HttpError {
  enum class Kind { Builder, Request, Redirect, Body, Decode };
  Kind kind = Kind::Request;
  std::optional<std::string> url;
  // The texts of the underlying causes, the direct cause first and the
  // innermost (usually the operating system's error) last.
  std::vector<std::string> causes;
  // Some cause is a failure to establish the connection (name resolution,
  // TCP connect, TLS handshake, the connect limit).
  bool is_connect = false;
  // Some cause is a time-out (the client's total or connect limit, or the
  // operating system's).
  bool is_timeout = false;

  // "builder error", "error sending request", "error following redirect",
  // "request or response body error", "error decoding response body";
  // followed by " for url (" url ")" when the error carries a URL.
  std::string display() const;
  // display(), then " → " and each cause in turn.
  std::string chain() const;
  std::string debug() const;
};

// A URL (or a host text with user information) as it may be shown, in a
// log line or an error message: the password of its user information, if
// it has one, written as "***"; everything else as it is.
std::string shown_url(std::string_view url);

}  // namespace vellgard::platform::net
