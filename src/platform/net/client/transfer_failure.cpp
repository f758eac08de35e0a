/*
 * Turns a failed upstream transfer into the HttpError the client reports. send_error covers
 * failures before the reply head (Request kind, with the URL), and body_error covers failures
 * while the body was arriving (Decode kind, led by kBodyFailed). Both share add_lower_causes for
 * the cause chain and is_timeout for the time-out flag. The remaining builders make fixed errors
 * that need no TransferFailure: a zero limit, a rejected request, a cancelled transfer and a body
 * over its size limit.
 */
#include "platform/net/client/transfer_failure.hpp"

#include <cerrno>
#include <system_error>

namespace vellgard::platform::net {
namespace {

// The lower layer's text, then the operating system's error when that text
// does not already end with it.
void add_lower_causes(const TransferFailure& failure, HttpError& error) {
  // A time-out records only kTimedOut, skipping both the detail text and the operating system's
  // message.
  if (failure.cause == TransferFailure::Cause::TimedOut) {
    // The client's own limit: the lower layer's text would only repeat it.
    error.causes.emplace_back(kTimedOut);
    return;
  }
  error.causes.push_back(failure.detail);
  if (failure.os_errno != 0) {
    std::string os = std::system_category().message(failure.os_errno);
    // Skips the system message when the detail already ends with that same text, so the chain
    // never repeats it.
    if (!failure.detail.ends_with(os)) error.causes.push_back(std::move(os));
  }
}

bool is_timeout(const TransferFailure& failure) {
  // An operating-system ETIMEDOUT also counts, even when the cause is Connect or Other.
  return failure.cause == TransferFailure::Cause::TimedOut || failure.os_errno == ETIMEDOUT;
}

}  // namespace

HttpError send_error(const TransferFailure& failure, std::string url) {
  HttpError error;
  error.kind = HttpError::Kind::Request;
  error.url = std::move(url);
  add_lower_causes(failure, error);
  error.is_timeout = is_timeout(failure);
  // A time-out before the connection stood is a connect failure; a TimedOut with connected true is
  // not.
  error.is_connect = failure.cause == TransferFailure::Cause::Connect ||
                     (failure.cause == TransferFailure::Cause::TimedOut && !failure.connected);
  return error;
}

HttpError body_error(const TransferFailure& failure) {
  HttpError error;
  error.kind = HttpError::Kind::Decode;
  error.causes.emplace_back(kBodyFailed);
  add_lower_causes(failure, error);
  error.is_timeout = is_timeout(failure);
  return error;
}

HttpError zero_limit_error(std::string url, bool connect_limit) {
  HttpError error;
  error.kind = HttpError::Kind::Request;
  error.url = std::move(url);
  error.causes.emplace_back(kTimedOut);
  error.is_timeout = true;
  error.is_connect = connect_limit;
  return error;
}

HttpError builder_error(std::optional<std::string> url, std::string cause) {
  HttpError error;
  error.kind = HttpError::Kind::Builder;
  error.url = std::move(url);
  // An empty cause adds nothing, leaving the chain empty.
  if (!cause.empty()) error.causes.push_back(std::move(cause));
  return error;
}

HttpError cancelled_error() {
  HttpError error;
  error.kind = HttpError::Kind::Decode;
  error.causes = {std::string(kBodyFailed), "the transfer was cancelled"};
  return error;
}

HttpError body_too_large_error(std::size_t limit) {
  HttpError error;
  error.kind = HttpError::Kind::Decode;
  // A limit of 1024 yields "response body longer than 1024 bytes".
  error.causes = {std::string(kBodyFailed), "response body longer than " + std::to_string(limit) + " bytes"};
  return error;
}

}  // namespace vellgard::platform::net
