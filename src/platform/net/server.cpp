/*
 * Runs an HTTP server with one accept loop and a pool of single-threaded worker event loops.
 * bind() opens the listening socket and builds the workers. serve() starts them and runs the
 * accept loop on the calling thread; start_background() does the same on a thread of its own. Each
 * accepted socket goes to the next worker in turn, where serve_connection sniffs for the HTTP/2
 * preface and hands it to one of the two front ends. stop() closes the acceptor on its own loop,
 * then stops and joins every worker.
 */
#include "platform/net/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sched.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/log/log.hpp"
#include "platform/net/front_end.hpp"

namespace vellgard::platform::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::string_view kLogTarget = "vellgard::net";
// Completions come back as tuples led by the error code, so a failed wait returns a value instead
// of throwing.
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

std::error_code to_std(const error_code& ec) { return std::error_code(ec.value(), std::system_category()); }

tcp::endpoint to_endpoint(const SocketAddr& addr) {
  if (!addr.v6) {
    // An IPv4 address is taken from the first four bytes only; the rest of addr.bytes is ignored.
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
    // Asio's scope id is narrowed to 32 bits to fit SocketAddr.
    addr.scope_id = static_cast<std::uint32_t>(v6.scope_id());
  }
  return addr;
}

// Logical processors this process may run on (its affinity mask, so a
// process pinned to a few cores starts that many workers).
unsigned available_processors() {
  cpu_set_t set;
  // A failed affinity query or an empty mask falls back to hardware_concurrency, and a zero from
  // that to one worker.
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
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
      // The same numbers from any other error category are not treated as connection errors.
      return ec.category() == asio::error::get_system_category();
    default:
      return false;
  }
}

// Reads until the input is known to be the HTTP/2 client preface or known
// not to be, then hands the connection and what was read to its front end.
asio::awaitable<void> serve_connection(tcp::socket socket, const detail::ServeContext& ctx) {
  try {
    boost::beast::flat_buffer buffer;
    bool http2 = false;
    for (;;) {
      // Each pass appends at most 4096 bytes, so the buffer grows until the sniff is decided.
      auto [ec, n] = co_await socket.async_read_some(buffer.prepare(4096), kUse);
      if (ec) co_return;
      buffer.commit(n);
      std::string_view seen(static_cast<const char*>(buffer.data().data()), buffer.size());
      std::size_t compare = std::min(seen.size(), detail::kHttp2PrefaceSize);
      // With the 24-byte preface: 10 bytes "PRI * HTTP" match their prefix and the loop reads
      // again; "GET / HTTP" fails at the first byte and breaks to HTTP/1.1.
      if (seen.substr(0, compare) != std::string_view(detail::kHttp2Preface, compare)) break;
      if (compare == detail::kHttp2PrefaceSize) {
        http2 = true;
        break;
      }
    }
    if (http2) {
      co_await detail::serve_http2(std::move(socket), std::move(buffer), ctx);
    } else {
      co_await detail::serve_http1(std::move(socket), std::move(buffer), ctx);
    }
  } catch (const std::exception& e) {
    // One connection's failure must not reach the worker's loop.
    VG_ERROR(kLogTarget, "connection error: {}", e.what());
  }
}

}  // namespace

struct Server::Impl {
  struct Worker {
    asio::io_context context{1};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
    std::thread thread;
  };

  Handler handler;
  ServerOptions options;
  detail::ServeContext serve_context;
  // Runs only the accept loop and the closure that stop() posts to close the acceptor.
  asio::io_context accept_context{1};
  tcp::acceptor acceptor{accept_context};
  SocketAddr local;
  // Declared after the handler: workers (and the connections in their
  // loops) go first when the server is destroyed.
  std::vector<std::unique_ptr<Worker>> workers;
  std::thread background;
  std::mutex lifecycle;
  // Set once by stop(); the accept loop checks it before each accept and after each failure.
  std::atomic<bool> stopping{false};
  bool workers_started = false;

  void start_workers() {
    std::lock_guard lock(lifecycle);
    // serve() after start_background() calls this again; the flag makes that second call do
    // nothing.
    if (workers_started) return;
    workers_started = true;
    for (auto& w : workers) {
      // The guard keeps run() from returning while the worker has no connections yet.
      w->guard.emplace(w->context.get_executor());
      Worker* worker = w.get();
      // The raw pointer stays valid because each Worker lives behind a unique_ptr and the vector
      // is not resized after bind.
      worker->thread = std::thread([worker] { worker->context.run(); });
    }
  }

  void stop_workers() {
    std::lock_guard lock(lifecycle);
    for (auto& w : workers) {
      // Dropping the guard alone would let run() end only once idle; stop() also ends it while
      // connections are still open.
      w->guard.reset();
      w->context.stop();
    }
    for (auto& w : workers) {
      if (w->thread.joinable()) w->thread.join();
    }
  }

  asio::awaitable<void> accept_loop() {
    std::size_t next = 0;
    asio::steady_timer pause(accept_context);
    while (!stopping.load()) {
      Worker& worker = *workers[next];
      // Round robin: with three workers the sockets go to workers 0, 1, 2, 0, and so on.
      next = (next + 1) % workers.size();
      // Accepting onto the worker's context binds the new socket to that worker's loop, so all its
      // I/O runs there.
      auto [ec, socket] = co_await acceptor.async_accept(worker.context, kUse);
      if (ec) {
        // A close during shutdown ends the loop rather than counting as an accept error.
        if (stopping.load() || ec == asio::error::operation_aborted) co_return;
        if (is_connection_error(ec)) continue;
        VG_ERROR(kLogTarget, "accept error: {} (os error {})", ec.message(), ec.value());
        // The one-second pause keeps a lasting failure, such as running out of descriptors, from
        // spinning the loop.
        pause.expires_after(std::chrono::seconds(1));
        co_await pause.async_wait(kUse);
        continue;
      }
      error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      asio::co_spawn(worker.context, serve_connection(std::move(socket), serve_context), asio::detached);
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
  // Points into Impl, which stays at one heap address for the server's lifetime.
  impl->serve_context.handler = &impl->handler;
  impl->serve_context.body_limit = options.body_limit;

  tcp::endpoint endpoint = to_endpoint(addr);
  error_code ec;
  impl->acceptor.open(endpoint.protocol(), ec);
  // Address reuse lets a restarted server bind a port whose old connections are still in
  // TIME_WAIT.
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  // Backlog of 1024 pending connections.
  if (!ec) impl->acceptor.listen(1024, ec);
  if (ec) return unexpected(to_std(ec));
  auto bound = impl->acceptor.local_endpoint(ec);
  if (ec) return unexpected(to_std(ec));
  impl->local = from_endpoint(bound);

  unsigned count = options.workers != 0 ? options.workers : available_processors();
  for (unsigned i = 0; i < count; ++i) impl->workers.push_back(std::make_unique<Impl::Worker>());
  // Plain new is used because the constructor is private.
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

SocketAddr Server::local_addr() const { return impl_->local; }

Result<void, std::error_code> Server::serve() {
  impl_->start_workers();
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
  impl_->start_workers();
  // start_workers() runs here first, so the workers are up before this call returns.
  impl_->background = std::thread([this] { (void)serve(); });
}

void Server::stop() {
  // The exchange makes stop() act once, whether it is called directly or from the destructor.
  if (!impl_ || impl_->stopping.exchange(true)) return;
  // The acceptor is closed on its own loop, which cancels the pending accept there.
  asio::post(impl_->accept_context, [impl = impl_.get()] {
    error_code ignored;
    impl->acceptor.close(ignored);
  });
  if (impl_->background.joinable()) impl_->background.join();
  // Stopping the accept context ends serve() when it runs on the caller's thread, where there is
  // no background thread to join.
  impl_->accept_context.stop();
  impl_->stop_workers();
}

}  // namespace vellgard::platform::net
