/*
 * Copies a body stream into a response sink piece by piece, and runs a watchdog timer that wakes
 * at most once per tick until ended or past its deadline.
 */
#include "platform/net/front_end.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vellgard::platform::net::detail {

boost::asio::awaitable<bool> pump(BodyStream& body, ResponseSink& sink) {
  for (;;) {
    auto piece = co_await body.next_chunk();
    // No result means the stream failed.
    if (!piece) {
      co_await sink.abort();
      co_return false;
    }
    // An empty inner value marks the end of the body.
    if (!*piece) co_return co_await sink.finish();
    if ((*piece)->empty()) continue;  // an empty piece would read as the end on HTTP/1.1
    if (!co_await sink.write(**piece)) co_return false;
  }
}

boost::asio::awaitable<void> Watchdog::run() {
  for (;;) {
    const auto now = Clock::now();
    if (ended_ || deadline_ <= now) co_return;
    // Waits whichever is shorter: one tick, or the time left before the deadline.
    timer_.expires_at(deadline_ - now < tick_ ? deadline_ : now + tick_);
    auto [ec] = co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec && !ended_) throw boost::system::system_error(ec);
  }
}

}  // namespace vellgard::platform::net::detail
