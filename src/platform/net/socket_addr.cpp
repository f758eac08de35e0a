/*
 * Turns "a.b.c.d:port" or "[v6%scope]:port" text into a SocketAddr and formats one back the same
 * way. IPv4 octets are parsed by hand under strict decimal rules, while IPv6 goes through
 * inet_pton on a terminated copy. Any malformed part makes the whole parse return nullopt.
 */
#include "platform/net/socket_addr.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include <fmt/format.h>

namespace vellgard::platform::net {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Decimal digits only (no sign, no blanks), value at most max.
std::optional<std::uint32_t> parse_decimal(std::string_view text, std::uint64_t max) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after every digit, so the value never passes max times ten plus nine and cannot
    // overflow; "65536" against 65535 fails on its last digit.
    if (value > max) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// Four decimal octets 0-255; a leading zero would read as octal elsewhere,
// so an octet other than "0" may not start with one.
bool parse_ipv4(std::string_view text, std::uint8_t* out) {
  for (int i = 0; i < 4; ++i) {
    // The fourth octet runs to the end of the text, so "1.2.3.4.5" gives "4.5", which fails on the
    // dot.
    std::size_t end = i < 3 ? text.find('.') : text.size();
    if (end == std::string_view::npos) return false;
    std::string_view octet = text.substr(0, end);
    // "0" passes, but "010" and "00" are refused; the three-character cap also bounds
    // parse_decimal's work.
    if (octet.size() > 3 || (octet.size() > 1 && octet[0] == '0')) return false;
    auto value = parse_decimal(octet, 255);
    if (!value) return false;
    out[i] = static_cast<std::uint8_t>(*value);
    text.remove_prefix(i < 3 ? end + 1 : end);
  }
  return text.empty();
}

}  // namespace

std::optional<SocketAddr> parse_socket_addr(std::string_view text) {
  SocketAddr addr;
  std::string_view port_text;
  if (!text.empty() && text.front() == '[') {
    std::size_t close = text.find(']');
    // The host must be followed by "]:", so "[::1]" with no port and "[::1]x" are both refused.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    std::string_view host = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
    if (std::size_t pct = host.find('%'); pct != std::string_view::npos) {
      // Only a numeric zone is taken, up to 2^32-1; a name such as "%eth0" is refused.
      auto scope = parse_decimal(host.substr(pct + 1), 0xFFFFFFFFull);
      if (!scope) return std::nullopt;
      addr.scope_id = *scope;
      host = host.substr(0, pct);
    }
    // inet_pton is strict for IPv6 (no blanks, no zone, no host names); it
    // needs a terminated copy.
    char buf[INET6_ADDRSTRLEN + 1];
    if (host.empty() || host.size() >= sizeof buf) return std::nullopt;
    std::memcpy(buf, host.data(), host.size());
    buf[host.size()] = '\0';
    if (inet_pton(AF_INET6, buf, addr.bytes.data()) != 1) return std::nullopt;
    addr.v6 = true;
  } else {
    // The last colon starts the port, so any earlier colon stays in the host and makes parse_ipv4
    // fail.
    std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    if (!parse_ipv4(text.substr(0, colon), addr.bytes.data())) return std::nullopt;
    port_text = text.substr(colon + 1);
  }
  auto port = parse_decimal(port_text, 65535);
  if (!port) return std::nullopt;
  addr.port = static_cast<std::uint16_t>(*port);
  return addr;
}

std::string SocketAddr::to_string() const {
  if (!v6) {
    return fmt::format("{}.{}.{}.{}:{}", bytes[0], bytes[1], bytes[2], bytes[3], port);
  }
  char buf[INET6_ADDRSTRLEN];
  if (inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf) == nullptr) buf[0] = '\0';
  // A zero scope is left out, so "[fe80::1%0]:80" prints back as "[fe80::1]:80".
  if (scope_id != 0) return fmt::format("[{}%{}]:{}", buf, scope_id, port);
  return fmt::format("[{}]:{}", buf, port);
}

}  // namespace vellgard::platform::net
