#include "platform/net/server/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cstring>
#include <exception>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/log/log.hpp"
#include "platform/net/server/front_end.hpp"

namespace vellgard::platform::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

using detail::kLogTarget;
using detail::kUse;

std::error_code to_std(const error_code& ec) { return std::error_code(ec.value(), std::system_category()); }

tcp::endpoint to_endpoint(const SocketAddr& addr) {
  if (!addr.v6) {
    asio::ip::address_v4::bytes_type b{addr.bytes[0], addr.bytes[1], addr.bytes[2], addr.bytes[3]};
    return tcp::endpoint(asio::ip::address_v4(b), addr.port);
  }
  asio::ip::address_v6::bytes_type b;
  std::memcpy(b.data(), addr.bytes.data(), 16);
  return tcp::endpoint(asio::ip::address_v6(b, addr.scope_id), addr.port);
}

SocketAddr from_endpoint(const tcp::endpoint& ep) {
  SocketAddr addr;
  addr.port = ep.port();
  if (ep.address().is_v4()) {
    auto b = ep.address().to_v4().to_bytes();
    std::memcpy(addr.bytes.data(), b.data(), 4);
  } else {
    auto v6 = ep.address().to_v6();
    auto b = v6.to_bytes();
    std::memcpy(addr.bytes.data(), b.data(), 16);
    addr.v6 = true;
    addr.scope_id = static_cast<std::uint32_t>(v6.scope_id());
  }
  return addr;
}

// Failures of one incoming connection, not of the listener: the next
// accept may well succeed at once.
bool is_connection_error(const error_code& ec) {
  switch (ec.value()) {
    case ECONNABORTED:
    case ECONNRESET:
    case ECONNREFUSED:
    case EPROTO:
    case EINTR:
    case EAGAIN:
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENONET:
    case ENOPROTOOPT:
    case EOPNOTSUPP:
      return ec.category() == asio::error::get_system_category();
    default:
      return false;
  }
}

enum class Sniffed { Gone, Http1, Http2 };

// Reads until the input is known to be the HTTP/2 client preface or known
// not to be. Each read takes all that has arrived (into the worker's
// scratch buffer; the buffer handed on holds exactly what was read), so
// that what a client sent in one write is seen by the front end at once (a
// stream and its reset in one burst, for instance).
asio::awaitable<Sniffed> sniff(tcp::socket& socket, boost::beast::flat_buffer& buffer) {
  for (;;) {
    auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, kUse);
    if (ec) co_return Sniffed::Gone;
    const auto scratch = detail::read_scratch();
    const std::size_t n = socket.read_some(asio::buffer(scratch.data(), scratch.size()), ec);
    if (ec == asio::error::would_block) continue;
    if (ec) co_return Sniffed::Gone;
    auto room = buffer.prepare(n);
    std::memcpy(room.data(), scratch.data(), n);
    buffer.commit(n);
    std::string_view seen(static_cast<const char*>(buffer.data().data()), buffer.size());
    std::size_t compare = std::min(seen.size(), detail::kHttp2PrefaceSize);
    if (seen.substr(0, compare) != std::string_view(detail::kHttp2Preface, compare)) co_return Sniffed::Http1;
    if (compare == detail::kHttp2PrefaceSize) co_return Sniffed::Http2;
  }
}

// The text of a failure; of the first one when several parts failed.
std::string what_of(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const asio::multiple_exceptions& e) {
    return what_of(e.first_exception());
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Sniffs the protocol (within the limit on the first request head), then
// hands the connection and what was read to its front end.
asio::awaitable<void> serve_connection(tcp::socket socket, const detail::ServeContext& ctx) {
  std::exception_ptr failure;
  try {
    const auto accepted = detail::Watchdog::Clock::now();
    // Reads that take what has arrived without waiting for more (after a
    // wait for input) need the socket's own non-blocking mode.
    socket.non_blocking(true);
    boost::beast::flat_buffer buffer;
    Sniffed sniffed = Sniffed::Gone;
    {
      // A client silent past the limit has its socket closed, which ends
      // the sniff as gone.
      detail::Watchdog limit(socket);
      limit.expire_at(accepted + ctx.limits.request_head);
      sniffed = co_await sniff(socket, buffer);
    }
    if (sniffed == Sniffed::Gone) co_return;  // silent or gone: closed
    if (sniffed == Sniffed::Http2) {
      co_await detail::serve_http2(std::move(socket), std::move(buffer), ctx, accepted);
    } else {
      co_await detail::serve_http1(std::move(socket), std::move(buffer), ctx, accepted);
    }
  } catch (const boost::system::system_error&) {
    // A client gone while sniffing: nothing to report.
  } catch (const std::exception&) {
    // One connection's failure must not reach the worker's loop.
    failure = std::current_exception();
  }
  // Work cancelled by the stop ends with exceptions (several at once from
  // parts run side by side): that is no failure.
  auto state = co_await asio::this_coro::cancellation_state;
  if (failure && state.cancelled() == asio::cancellation_type::none) {
    VG_ERROR(kLogTarget, "connection error: {}", what_of(failure));
  }
}

}  // namespace

bool detail::BodyShare::cover(std::size_t total) {
  if (total <= held_) return true;
  if (budget_ == nullptr || budget_->take(total - held_)) {
    held_ = total;
    return true;
  }
  VG_WARN(kLogTarget, "request body refused with 503: unfinished request bodies would pass {} bytes",
          budget_->limit());
  return false;
}

struct Server::Impl {
  // The live connections of one worker, touched only on its thread. Each
  // connection runs under a cancellation signal of its own, so that stopping
  // can end it on its worker.
  struct Connections {
    std::list<asio::cancellation_signal> signals;
  };

  Handler handler;
  ServerOptions options;
  std::unique_ptr<detail::BodyBudget> body_budget;
  detail::ServeContext serve_context;
  std::shared_ptr<Runtime> runtime;
  std::vector<Connections> connections;
  asio::io_context accept_context{1};
  tcp::acceptor acceptor{accept_context};
  SocketAddr local;
  std::thread background;
  std::atomic<bool> stopping{false};

  void add_stop_hooks() {
    for (unsigned i = 0; i < runtime->size(); ++i) {
      Connections* conns = &connections[i];
      runtime->worker(i).add_stop_hook([conns] {
        for (auto& signal : conns->signals) signal.emit(asio::cancellation_type::terminal);
      });
    }
  }

  void start_connection(Worker& worker, tcp::socket socket) {
    Connections& conns = connections[worker.index()];
    asio::post(worker.context(), [this, &worker, &conns, socket = std::move(socket)]() mutable {
      if (worker.stopping()) return;  // the socket closes here
      auto it = conns.signals.emplace(conns.signals.end());
      asio::co_spawn(worker.context(), serve_connection(std::move(socket), serve_context),
                     asio::bind_cancellation_slot(it->slot(), [&worker, &conns, it](std::exception_ptr) {
                       // The coroutine has let go of the slot; the signal may go.
                       asio::post(worker.context(), [&conns, it] { conns.signals.erase(it); });
                     }));
    });
  }

  asio::awaitable<void> accept_loop() {
    asio::steady_timer pause(accept_context);
    while (!stopping.load()) {
      Worker& worker = runtime->next();
      auto [ec, socket] = co_await acceptor.async_accept(worker.context(), kUse);
      if (ec) {
        if (stopping.load() || ec == asio::error::operation_aborted) co_return;
        if (is_connection_error(ec)) continue;
        VG_ERROR(kLogTarget, "accept error: {} (os error {})", ec.message(), ec.value());
        pause.expires_after(std::chrono::seconds(1));
        co_await pause.async_wait(kUse);
        continue;
      }
      error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      start_connection(worker, std::move(socket));
    }
  }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { stop(); }

Result<std::unique_ptr<Server>, std::error_code> Server::bind(const SocketAddr& addr, Handler handler,
                                                              ServerOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->handler = std::move(handler);
  impl->options = options;
  impl->serve_context.handler = &impl->handler;
  impl->serve_context.body_limit = options.body_limit;
  impl->serve_context.limits = options.limits;
  impl->body_budget = std::make_unique<detail::BodyBudget>(options.body_budget);
  impl->serve_context.body_budget = impl->body_budget.get();

  tcp::endpoint endpoint = to_endpoint(addr);
  error_code ec;
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(1024, ec);
  if (ec) return unexpected(to_std(ec));
  auto bound = impl->acceptor.local_endpoint(ec);
  if (ec) return unexpected(to_std(ec));
  impl->local = from_endpoint(bound);

  impl->runtime = options.runtime ? options.runtime : std::make_shared<Runtime>(options.workers);
  // A worker's loop makes its reactor (descriptors of its own) when its
  // first socket is made, which is the moment an accept hands a connection
  // over: when descriptors have run out, that would fail outside any
  // handler and end the serving. Made here, an accept can only fail with
  // an error code, which the accept loop logs and rides out.
  try {
    for (unsigned i = 0; i < impl->runtime->size(); ++i) tcp::socket made(impl->runtime->worker(i).context());
  } catch (const boost::system::system_error& e) {
    return unexpected(to_std(e.code()));
  }
  impl->connections.resize(impl->runtime->size());
  impl->add_stop_hooks();
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

SocketAddr Server::local_addr() const { return impl_->local; }

Result<void, std::error_code> Server::serve() {
  impl_->runtime->start();
  asio::co_spawn(impl_->accept_context, impl_->accept_loop(), asio::detached);
  try {
    impl_->accept_context.run();
  } catch (const std::exception& e) {
    VG_ERROR(kLogTarget, "server error: {}", e.what());
    return unexpected(std::make_error_code(std::errc::io_error));
  }
  return {};
}

void Server::start_background() {
  impl_->runtime->start();
  impl_->background = std::thread([this] { (void)serve(); });
}

void Server::stop() {
  if (!impl_ || impl_->stopping.exchange(true)) return;
  asio::post(impl_->accept_context, [impl = impl_.get()] {
    error_code ignored;
    impl->acceptor.close(ignored);
  });
  if (impl_->background.joinable()) impl_->background.join();
  impl_->accept_context.stop();
  impl_->runtime->stop();
}

}  // namespace vellgard::platform::net
