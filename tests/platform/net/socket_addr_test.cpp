#include "platform/net/socket_addr.hpp"

#include <gtest/gtest.h>

namespace vellgard::platform::net {
namespace {

TEST(SocketAddr, ParsesAndPrintsAcceptedForms) {
  struct Case {
    const char* text;
    const char* printed;
    bool v6;
    std::uint16_t port;
  };
  const Case cases[] = {
      {"127.0.0.1:8080", "127.0.0.1:8080", false, 8080},
      {"0.0.0.0:0", "0.0.0.0:0", false, 0},
      {"255.255.255.255:65535", "255.255.255.255:65535", false, 65535},
      {"[::1]:8080", "[::1]:8080", true, 8080},
      {"[0:0:0:0:0:0:0:1]:80", "[::1]:80", true, 80},
      {"[::]:0", "[::]:0", true, 0},
      {"[fe80::1%2]:443", "[fe80::1%2]:443", true, 443},
      {"[2001:db8:0:0:1:0:0:1]:1", "[2001:db8::1:0:0:1]:1", true, 1},
      {"[::ffff:10.0.0.1]:9", "[::ffff:10.0.0.1]:9", true, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto addr = parse_socket_addr(c.text);
    ASSERT_TRUE(addr.has_value());
    EXPECT_EQ(addr->v6, c.v6);
    EXPECT_EQ(addr->port, c.port);
    EXPECT_EQ(addr->to_string(), c.printed);
    EXPECT_EQ(parse_socket_addr(addr->to_string()), addr);
  }
}

TEST(SocketAddr, RefusesEverythingElse) {
  const char* cases[] = {
      "",
      "127.0.0.1",            // no port
      "127.0.0.1:",           // empty port
      "localhost:8080",       // host name
      " 127.0.0.1:8080",      // leading blank
      "127.0.0.1:8080 ",      // trailing blank
      "127.0.0.1: 8080",      // blank before the port
      "127.0.0.1:+80",        // sign
      "127.0.0.1:-1",
      "127.0.0.1:65536",      // port out of range
      "256.0.0.1:80",         // octet out of range
      "1.2.3:80",             // three octets
      "1.2.3.4.5:80",         // five octets
      "01.2.3.4:80",          // leading zero
      "1..3.4:80",
      "0x7f.0.0.1:80",
      "::1:8080",             // IPv6 without brackets
      "[::1]",                // no port
      "[::1]8080",
      "[::1%]:80",            // empty scope
      "[::1%eth0]:80",        // named scope
      "[127.0.0.1]:80",       // IPv4 in brackets
      "[::1:80",
      "[ ::1]:80",
  };
  for (const char* text : cases) {
    EXPECT_FALSE(parse_socket_addr(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace vellgard::platform::net
