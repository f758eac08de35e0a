#include "server/probe.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <memory>

#include "platform/log/log.hpp"
#include "platform/net/client/client.hpp"
#include "platform/net/runtime.hpp"
#include "platform/net/tcp_connect.hpp"

namespace vellgard::server {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kLogTarget = "vellgard::server";
constexpr auto kProbeLimit = std::chrono::seconds(5);
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

// The attempt and the time limit race; whichever ends first logs. The
// attempt runs as a task of its own, because a name lookup cannot be
// cancelled: a lookup still going at the limit is abandoned, not awaited.
struct Race {
  explicit Race(const asio::any_io_executor& ex) : timer(ex, kProbeLimit) {}
  asio::steady_timer timer;
  asio::cancellation_signal cancel;
  bool decided = false;
};

}  // namespace

asio::awaitable<void> tcp_probe(std::string address) {
  auto ex = co_await asio::this_coro::executor;
  auto race = std::make_shared<Race>(ex);
  asio::co_spawn(
      ex,
      [race, address]() -> asio::awaitable<void> {
        auto connected = co_await platform::net::connect_once(address);
        if (race->decided) co_return;
        race->decided = true;
        race->timer.cancel();
        if (!connected) {
          VG_ERROR(kLogTarget, "TCP probe {} → unreachable: {}", address, connected.error());
        } else {
          VG_INFO(kLogTarget, "TCP probe {} → reachable", address);
        }
      },
      asio::bind_cancellation_slot(race->cancel.slot(), [race](std::exception_ptr) {}));
  co_await race->timer.async_wait(kUse);  // ends at the limit or when the attempt decided
  if (race->decided) co_return;
  race->decided = true;
  VG_ERROR(kLogTarget, "TCP probe {} → timed out (5s)", address);
  race->cancel.emit(asio::cancellation_type::terminal);
}

std::string probe_host(std::string_view upstream_url) {
  std::string_view rest = upstream_url;
  while (rest.starts_with("https://")) rest.remove_prefix(8);
  while (rest.starts_with("http://")) rest.remove_prefix(7);
  // A password in the URL stays out of the probe's log lines.
  return platform::net::shown_url(rest.substr(0, rest.find('/')));
}

void spawn_tcp_probe(std::string_view address) {
  platform::net::Worker* worker = platform::net::Runtime::current();
  if (worker == nullptr) return;  // only request handling starts probes, always on a worker
  asio::co_spawn(worker->context(), tcp_probe(std::string(address)), asio::detached);
}

}  // namespace vellgard::server
