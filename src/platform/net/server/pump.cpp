#include "platform/net/server/front_end.hpp"

namespace vellgard::platform::net::detail {

boost::asio::awaitable<bool> pump(BodyStream& body, ResponseSink& sink) {
  for (;;) {
    auto piece = co_await body.next_chunk();
    if (!piece) {
      co_await sink.abort();
      co_return false;
    }
    if (!*piece) co_return co_await sink.finish();
    if ((*piece)->empty()) continue;  // an empty piece would read as the end on HTTP/1.1
    if (!co_await sink.write(**piece)) co_return false;
  }
}

}  // namespace vellgard::platform::net::detail
