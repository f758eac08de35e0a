/*
 * Formats an HttpError as text, masking any password in its URL through shown_url. display gives
 * the kind's phrase plus the URL, chain adds each cause after an arrow, and debug writes a
 * struct-like dump with the kind's name, flags and quoted causes.
 */
#include "platform/net/client/http_error.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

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
  // Reached only for a value outside the enumerators; it falls back to the Request text, the
  // struct's default kind.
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

}  // namespace

std::string shown_url(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  // Without "://" the authority is taken from the start, so a bare "user:pw@host" is masked too.
  const std::size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  const std::size_t end = std::min(url.find_first_of("/?#", start), url.size());
  const std::string_view authority = url.substr(start, end - start);
  const std::size_t at = authority.rfind('@');
  const std::size_t colon = authority.find(':');
  // The text is returned unchanged when there is no '@', no ':', or the first ':' comes just
  // before or after the last '@' (an empty password, or only a port).
  if (at == std::string_view::npos || colon == std::string_view::npos || colon + 1 >= at) return std::string(url);
  std::string out;
  out.reserve(url.size());
  out.append(url.substr(0, start + colon + 1)).append("***").append(url.substr(start + at));
  return out;
}

std::string HttpError::display() const {
  std::string text(kind_text(kind));
  if (url) text += fmt::format(" for url ({})", shown_url(*url));
  return text;
}

std::string HttpError::chain() const {
  std::string text = display();
  for (const std::string& cause : causes) {
    text += " \u2192 ";
    text += cause;
  }
  return text;
}

std::string HttpError::debug() const {
  // The doubled brace writes one literal '{' in fmt.
  std::string text = fmt::format("HttpError {{ kind: {}", kind_name(kind));
  if (url) text += fmt::format(", url: \"{}\"", shown_url(*url));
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

}  // namespace vellgard::platform::net
