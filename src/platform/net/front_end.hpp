#pragma once
// Internal to the server: the two protocol front ends, each serving one
// accepted connection on the worker that owns its socket. Not included
// outside src/platform/net (it pulls in Asio and Beast).
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <cstddef>

#include "platform/net/http.hpp"

namespace vellgard::platform::net::detail {

struct ServeContext {
  const Handler* handler = nullptr;
  std::size_t body_limit = kDefaultBodyLimit;
};

// Total size of a request head (request line and header fields) that the
// HTTP/1.1 front end accepts; a larger head is answered 431.
inline constexpr std::uint32_t kHeaderLimit = 64 * 1024;

inline constexpr char kHttp2Preface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
inline constexpr std::size_t kHttp2PrefaceSize = sizeof(kHttp2Preface) - 1;

// `initial` holds the bytes already read while sniffing the protocol; they
// are the start of the connection's input.
boost::asio::awaitable<void> serve_http1(boost::asio::ip::tcp::socket socket, boost::beast::flat_buffer initial,
                                         const ServeContext& ctx);
boost::asio::awaitable<void> serve_http2(boost::asio::ip::tcp::socket socket, boost::beast::flat_buffer initial,
                                         const ServeContext& ctx);

}  // namespace vellgard::platform::net::detail
