#include "platform/net/front_end.hpp"

namespace vellgard::platform::net::detail {

boost::asio::awaitable<void> serve_http2(boost::asio::ip::tcp::socket, boost::beast::flat_buffer,
                                         const ServeContext&) {
  co_return;
}

}  // namespace vellgard::platform::net::detail
