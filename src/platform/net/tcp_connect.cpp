/*
 * Probes reachability with one TCP connection: a single coroutine splits the address, resolves it,
 * connects and closes again. Every failure comes back as the error's message text in the Result,
 * never as an exception.
 */
#include "platform/net/tcp_connect.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vellgard::platform::net {

namespace asio = boost::asio;
using asio::ip::tcp;

asio::awaitable<Result<void, std::string>> connect_once(std::string address) {
  // With as_tuple each awaited operation yields its error code beside its value instead of
  // throwing, so the checks below can turn failures into unexpected values.
  constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
  const auto colon = address.rfind(':');
  const std::string host = colon == std::string::npos ? address : address.substr(0, colon);
  // Text without any ':' becomes the whole host with an empty port string.
  const std::string port = colon == std::string::npos ? std::string() : address.substr(colon + 1);
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto [rec, results] = co_await resolver.async_resolve(host, port, kUse);
  if (rec) co_return unexpected(rec.message());
  if (results.empty()) co_return unexpected(std::string("could not resolve to any address"));
  tcp::socket socket(ex);
  auto [cec, endpoint] = co_await asio::async_connect(socket, results, kUse);
  if (cec) co_return unexpected(cec.message());
  // The connection has already been made; an error from closing it does not change the answer.
  boost::system::error_code ignored;
  socket.close(ignored);
  co_return Result<void, std::string>{};
}

}  // namespace vellgard::platform::net
