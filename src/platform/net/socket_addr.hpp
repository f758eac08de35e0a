#pragma once
// A socket address: an IPv4 address and port ("127.0.0.1:8080") or a
// bracketed IPv6 address and port ("[::1]:8080"). Parsing is strict: no
// host names, no blanks, the port required.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vellgard::platform::net {

struct SocketAddr {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 uses the first four
  std::uint32_t scope_id = 0;            // IPv6 only
  std::uint16_t port = 0;

  // The usual text form: "127.0.0.1:8080", "[::1]:8080".
  std::string to_string() const;
  bool operator==(const SocketAddr&) const = default;
};

// std::nullopt when the text is not a socket address; the caller reports
// "invalid socket address syntax".
std::optional<SocketAddr> parse_socket_addr(std::string_view text);

inline constexpr std::string_view kInvalidSocketAddr = "invalid socket address syntax";

}  // namespace vellgard::platform::net
