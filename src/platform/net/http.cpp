/*
 * Header storage and lookup, out-of-line Response special members, the rule for whether a response
 * carries a body, and request-target helpers. Names are lowercased on add and set but compared
 * case-insensitively on get. take_absolute_form rewrites an absolute-form target into origin form
 * and moves its authority into the host header.
 */
#include "platform/net/http.hpp"

#include "platform/net/body_stream.hpp"
#include "platform/text/ascii.hpp"

#include <algorithm>

namespace vellgard::platform::net {
namespace {

using text::ascii_iequals;
using text::ascii_lower_in_place;

}  // namespace

std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& [key, value] : entries) {
    // Returns the first match only; extra entries added under the same name are never returned
    // here.
    if (ascii_iequals(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

void Headers::add(std::string name, std::string value) {
  ascii_lower_in_place(name);
  entries.emplace_back(std::move(name), std::move(value));
}

void Headers::set(std::string name, std::string value) {
  ascii_lower_in_place(name);
  // Drops every existing entry with this name, so the new value sits once, at the end.
  std::erase_if(entries, [&](const auto& entry) { return ascii_iequals(entry.first, name); });
  entries.emplace_back(std::move(name), std::move(value));
}

void BodyStreamDeleter::operator()(BodyStream* stream) const { delete stream; }

Response::Response() = default;
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

bool response_has_body(std::uint16_t status, bool head_request) {
  // 1xx, 204 and 304 replies and any reply to HEAD have no body.
  return !head_request && status >= 200 && status != 204 && status != 304;
}

void take_absolute_form(Request& request) {
  std::string_view target = request.target;
  // Origin-form targets, empty targets, and targets without "://" or with other schemes stay as
  // they are.
  if (target.empty() || target.front() == '/') return;
  const auto scheme_end = target.find("://");
  if (scheme_end == std::string_view::npos) return;
  const std::string_view scheme = target.substr(0, scheme_end);
  if (!ascii_iequals(scheme, "http") && !ascii_iequals(scheme, "https")) return;
  const std::string_view rest = target.substr(scheme_end + 3);
  // The authority ends at the first '/' or '?'; with neither, the min is npos and the whole rest
  // is the authority.
  const auto authority_end = std::min(rest.find('/'), rest.find('?'));
  const std::string_view authority = rest.substr(0, authority_end);
  std::string_view path_and_query =
      authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  std::string origin = path_and_query.empty() || path_and_query.front() != '/' ? "/" : "";
  origin.append(path_and_query);
  request.headers.set("host", std::string(authority));
  request.target = std::move(origin);
}

std::string_view Request::path() const {
  std::string_view t = target;
  // Without a '?', find returns npos and the whole target is the path.
  return t.substr(0, t.find('?'));
}

}  // namespace vellgard::platform::net
