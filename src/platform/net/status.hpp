#pragma once
// The standard reason phrases of HTTP status codes.
#include <cstdint>
#include <optional>
#include <string_view>

namespace vellgard::platform::net {

// "OK", "Bad Gateway", ...; nothing for a code without a standard phrase.
std::optional<std::string_view> reason_phrase(std::uint16_t status);

}  // namespace vellgard::platform::net
