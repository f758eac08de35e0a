/*
 * Turns an HttpError into text in three ways. display gives the kind's message, plus the URL when
 * one is set. chain appends each cause after an arrow. debug renders a struct-like line with the
 * kind's name, URL, connect and timeout flags and quoted causes. Two helpers map each Kind to a
 * message and to its name.
 */
#include "platform/net/http_error.hpp"

#include <fmt/format.h>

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
  // Reached only for a value outside the listed kinds, which falls back to the Request text.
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

std::string HttpError::display() const {
  std::string text(kind_text(kind));
  if (url) text += fmt::format(" for url ({})", *url);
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
  // The doubled brace prints one literal brace in fmt.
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

}  // namespace vellgard::platform::net
