#include "platform/net/http.hpp"

#include "platform/net/body_stream.hpp"

#include <algorithm>

namespace vellgard::platform::net {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

void lower_in_place(std::string& s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
}

}  // namespace

std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& [key, value] : entries) {
    if (iequals(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

void Headers::add(std::string name, std::string value) {
  lower_in_place(name);
  entries.emplace_back(std::move(name), std::move(value));
}

void Headers::set(std::string name, std::string value) {
  lower_in_place(name);
  std::erase_if(entries, [&](const auto& entry) { return iequals(entry.first, name); });
  entries.emplace_back(std::move(name), std::move(value));
}

void BodyStreamDeleter::operator()(BodyStream* stream) const { delete stream; }

Response::Response() = default;
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

bool response_has_body(std::uint16_t status, bool head_request) {
  return !head_request && status >= 200 && status != 204 && status != 304;
}

std::string_view Request::path() const {
  std::string_view t = target;
  return t.substr(0, t.find('?'));
}

}  // namespace vellgard::platform::net
