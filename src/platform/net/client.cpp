/*
 * Builds the two texts of an HttpError and the factory of HttpClient. display() gives the short
 * message from the kind's text plus the URL, while debug() gives a struct-like dump of the kind's
 * name, flags and cause chain. create() runs libcurl's process-wide initialisation before any
 * client is built and turns a failed one into a Builder error.
 */
#include "platform/net/client.hpp"

#include <curl/curl.h>

#include <mutex>

#include <fmt/format.h>

namespace vellgard::platform::net {
namespace {

std::string_view kind_text(HttpError::Kind kind) {
  switch (kind) {
    case HttpError::Kind::Builder:
      return "builder error";
    case HttpError::Kind::Request:
      return "error sending request";
    case HttpError::Kind::Redirect:
      return "error following redirect";
    case HttpError::Kind::Body:
      return "request or response body error";
    case HttpError::Kind::Decode:
      return "error decoding response body";
  }
  // Reached only for a value outside the enumerators, which then reads as a Request error.
  return "error sending request";
}

std::string_view kind_name(HttpError::Kind kind) {
  switch (kind) {
    case HttpError::Kind::Builder:
      return "Builder";
    case HttpError::Kind::Request:
      return "Request";
    case HttpError::Kind::Redirect:
      return "Redirect";
    case HttpError::Kind::Body:
      return "Body";
    case HttpError::Kind::Decode:
      return "Decode";
  }
  return "Request";
}

// curl_global_init is not thread-safe and must run once per process; its
// outcome is kept for every later client.
CURLcode global_init() {
  static std::once_flag once;
  static CURLcode code = CURLE_OK;
  // Concurrent first callers wait for the one init; later calls only return the stored code, so a
  // failed init fails every later create() too.
  std::call_once(once, [] { code = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return code;
}

}  // namespace

std::string HttpError::display() const {
  std::string text(kind_text(kind));
  if (url) text += fmt::format(" for url ({})", *url);
  return text;
}

std::string HttpError::debug() const {
  // For kind Body with one cause "x" and no URL or flags, the result is: HttpError { kind: Body,
  // source: ["x"] }
  std::string text = fmt::format("HttpError {{ kind: {}", kind_name(kind));
  if (url) text += fmt::format(", url: \"{}\"", *url);
  if (is_connect) text += ", connect: true";
  if (is_timeout) text += ", timeout: true";
  if (!causes.empty()) {
    text += ", source: [";
    for (std::size_t i = 0; i < causes.size(); ++i) {
      if (i > 0) text += ", ";
      text += fmt::format("\"{}\"", causes[i]);
    }
    text += "]";
  }
  text += " }";
  return text;
}

Result<std::shared_ptr<HttpClient>, HttpError> HttpClient::create(HttpClientSettings settings) {
  CURLcode code = global_init();
  if (code != CURLE_OK) {
    HttpError error;
    error.kind = HttpError::Kind::Builder;
    error.causes.emplace_back(curl_easy_strerror(code));
    return unexpected(std::move(error));
  }
  // The constructor is private, so make_shared cannot reach it and the object is built with new.
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(settings)));
}

}  // namespace vellgard::platform::net
