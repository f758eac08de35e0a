#include "server/chat_request.hpp"

#include <string_view>

#include "platform/text/ascii.hpp"

namespace vellgard::server {

using platform::net::Response;
using platform::text::ascii_equals_lower;

namespace {

bool is_ows(char c) { return c == ' ' || c == '\t'; }

bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::size_t token_end(std::string_view s, std::size_t i) {
  while (i < s.size() && is_tchar(s[i])) ++i;
  return i;
}

// At the opening double quote; the position after the closing one, or npos
// when the quoted string is malformed.
std::size_t quoted_string_end(std::string_view s, std::size_t i) {
  for (++i; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') return i + 1;
    if (c == '\\') {
      if (++i == s.size()) return std::string_view::npos;
      const auto escaped = static_cast<unsigned char>(s[i]);
      if (escaped != '\t' && escaped < 0x20) return std::string_view::npos;
      if (escaped == 0x7F) return std::string_view::npos;
    } else if ((c != '\t' && c < 0x20) || c == 0x7F) {
      return std::string_view::npos;
    }
  }
  return std::string_view::npos;
}

// A media type, `type "/" subtype *( OWS ";" OWS [ name "=" value ] )` with
// tokens and quoted strings as in HTTP, and blanks allowed around the whole
// value; true when it is application/json or application/<...>+json in any
// letter case.
bool is_json_media_type(std::string_view v) {
  while (!v.empty() && is_ows(v.front())) v.remove_prefix(1);
  while (!v.empty() && is_ows(v.back())) v.remove_suffix(1);
  const std::size_t slash = token_end(v, 0);
  if (slash == 0 || slash == v.size() || v[slash] != '/') return false;
  const std::size_t subtype_end = token_end(v, slash + 1);
  if (subtype_end == slash + 1) return false;
  const std::string_view type = v.substr(0, slash);
  const std::string_view subtype = v.substr(slash + 1, subtype_end - slash - 1);

  std::size_t p = subtype_end;
  while (p < v.size()) {
    while (p < v.size() && is_ows(v[p])) ++p;
    if (p == v.size() || v[p] != ';') return false;
    ++p;
    while (p < v.size() && is_ows(v[p])) ++p;
    if (p == v.size() || v[p] == ';') continue;  // an empty parameter
    const std::size_t name_end = token_end(v, p);
    if (name_end == p || name_end == v.size() || v[name_end] != '=') return false;
    p = name_end + 1;
    const std::size_t value_end = p < v.size() && v[p] == '"' ? quoted_string_end(v, p) : token_end(v, p);
    if (value_end == std::string_view::npos || value_end == p) return false;
    p = value_end;
  }

  constexpr std::string_view kSuffix = "+json";
  return ascii_equals_lower(type, "application") &&
         (ascii_equals_lower(subtype, "json") ||
          (subtype.size() >= kSuffix.size() &&
           ascii_equals_lower(subtype.substr(subtype.size() - kSuffix.size()), kSuffix)));
}

Response refusal(std::uint16_t status, std::string text) {
  Response response;
  response.status = status;
  response.headers.set("content-type", "text/plain; charset=utf-8");
  // Through the byte-string alternative, which a new reply holds: assigning
  // the variant itself would need the complete BodyStream type.
  std::get<std::string>(response.body) = std::move(text);
  return response;
}

}  // namespace

Result<types::ChatCompletionRequest, Response> extract_chat_request(const platform::net::Request& request) {
  const auto content_type = request.headers.get("content-type");
  if (!content_type || !is_json_media_type(*content_type)) {
    return unexpected(refusal(415, "Expected request with `Content-Type: application/json`"));
  }
  // The front end marks a body cut at its limit; a body handed over whole
  // but longer than the limit is refused the same way.
  if (request.body_too_large || request.body.size() > platform::net::kDefaultBodyLimit) {
    return unexpected(refusal(413, "Failed to buffer the request body: length limit exceeded"));
  }
  if (!request.body_error.empty()) {
    return unexpected(refusal(400, "Failed to buffer the request body: " + request.body_error));
  }
  auto parsed = types::ChatCompletionRequest::deserialize(request.body);
  if (!parsed) {
    const auto& error = parsed.error();
    if (error.is_syntax()) {
      return unexpected(refusal(400, "Failed to parse the request body as JSON: " + error.display()));
    }
    return unexpected(refusal(422, "Failed to deserialize the JSON body into the target type: " + error.display()));
  }
  return std::move(*parsed);
}

std::optional<std::string> authorization_value(const platform::net::Headers& headers) {
  const auto value = headers.get("authorization");
  if (!value) return std::nullopt;
  for (char ch : *value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  }
  return std::string(*value);
}

bool bypass_flag(const platform::net::Headers& headers) {
  const auto value = headers.get("x-vellgard-bypass");
  return value && ascii_equals_lower(*value, "true");
}

bool intent_in_list(const std::vector<std::string>& names, intent::Intent intent) {
  const std::string lower = platform::text::ascii_lowered(intent.name());  // short enough to stay in the string itself
  for (const auto& name : names) {
    if (ascii_equals_lower(name, lower)) return true;
  }
  return false;
}

}  // namespace vellgard::server
