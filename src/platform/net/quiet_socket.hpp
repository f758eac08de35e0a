#pragma once
// Telling the loop that a TCP socket has no input waiting. Internal to the
// net folder.
//
// Asio's reads try the socket before waiting for it, unless the reactor
// knows the socket was emptied: after a read that found data, the next one
// starts with another recv, which fails when the peer has nothing more to
// say yet (the next request on a keep-alive connection, the reply to a
// request just sent). On this kind of machine each system call costs over
// a microsecond, and nginx, which reads on edge-triggered readiness, makes
// no such call. expect_quiet() tells the reactor that the socket was
// emptied: the next read then waits for the loop's readiness event without
// trying first. Data that arrives later raises a new event, which makes the
// reactor try the socket again.
//
// Only for a socket whose last read came up short (it took all there was)
// and whose peer has finished a message: a close that arrived together with
// that message's last bytes raises no new event, so it is noticed only when
// the socket is next written to (the peer's reset ends the wait) or when a
// time limit ends the connection. No read may be pending on the socket.
//
// Built on Asio's reactor operation type (Boost 1.81, epoll): a marker
// operation that the reactor runs at once and that reports the socket
// exhausted, as Asio's own sends do after a short write.
#include <boost/asio/detail/epoll_reactor.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/recycling_allocator.hpp>

#include <cstddef>
#include <new>
#include <type_traits>

namespace vellgard::platform::net::detail {

namespace quiet_impl {

namespace asio = boost::asio;
namespace ad = boost::asio::detail;
using Socket = asio::ip::tcp::socket;

static_assert(std::is_same_v<ad::reactor, ad::epoll_reactor>, "written for Asio's epoll reactor");

// The socket's state inside Asio (descriptor, the reactor's data), reached
// through a pointer to its protected member.
struct SocketAccess : Socket {
  static auto& of(Socket& socket) { return (socket.*(&SocketAccess::impl_)).get_implementation(); }
};

// The reactor of the calling thread's loop, looked up once per loop.
inline ad::epoll_reactor& reactor_of(asio::io_context& context) {
  thread_local asio::io_context* cached_context = nullptr;
  thread_local ad::epoll_reactor* cached_reactor = nullptr;
  if (cached_context != &context) {
    cached_reactor = &asio::use_service<ad::epoll_reactor>(context);
    cached_context = &context;
  }
  return *cached_reactor;
}

class MarkerOp final : public ad::reactor_op {
 public:
  using Allocator = asio::recycling_allocator<MarkerOp>;

  MarkerOp() : ad::reactor_op(boost::system::error_code(), &MarkerOp::do_perform, &MarkerOp::do_complete) {}

  // The marker being started on this thread. The reactor runs it at once
  // when it would try the socket; when it already knows the socket is
  // empty, it queues the marker instead, which then completes with the next
  // readiness event without standing in the way of the reads behind it.
  static inline thread_local MarkerOp* starting = nullptr;

 private:
  static status do_perform(ad::reactor_op* base) { return base == starting ? done_and_exhausted : done; }

  static void do_complete(void*, ad::scheduler_operation* base, const boost::system::error_code&, std::size_t) {
    auto* op = static_cast<MarkerOp*>(base);
    op->~MarkerOp();
    Allocator().deallocate(op, 1);
  }
};

}  // namespace quiet_impl

inline void expect_quiet(boost::asio::ip::tcp::socket& socket) {
  namespace asio = boost::asio;
  namespace ad = boost::asio::detail;
  using quiet_impl::MarkerOp;
  if (!socket.is_open()) return;
  auto& impl = quiet_impl::SocketAccess::of(socket);
  auto& context = asio::query(socket.get_executor(), asio::execution::context);
  auto& reactor = quiet_impl::reactor_of(static_cast<asio::io_context&>(context));
  MarkerOp* op = ::new (static_cast<void*>(MarkerOp::Allocator().allocate(1))) MarkerOp();
  MarkerOp::starting = op;
  reactor.start_op(ad::epoll_reactor::read_op, impl.socket_, impl.reactor_data_, op, false, true);
  MarkerOp::starting = nullptr;
}

}  // namespace vellgard::platform::net::detail
