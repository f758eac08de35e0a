#pragma once
// A read of a TCP socket that tells the loop when it took all there was.
// Internal to the net folder.
//
// Asio's reads try the socket before waiting for it, unless the reactor
// knows the socket was emptied, and a read never tells it so: a close that
// arrives together with the last bytes raises no readiness event of its
// own, so a reader that stopped trying after a short read would miss it.
// Each such try fails when the peer has nothing more to say yet (the next
// request on a keep-alive connection, the reply to a request just sent, the
// next event of a stream), and on this kind of machine each system call
// costs over a microsecond.
//
// async_read_quiet() reads as edge-triggered servers do. The socket is
// registered for the peer's half-close (EPOLLRDHUP) on its first such read.
// A read that comes up short marks the socket empty, unless the readiness
// the loop last saw for it shows that half-close, a hang-up or an error.
// The next read then waits for the next readiness event without trying
// first. Data or a close that arrives after the loop last looked raises a
// new event, so nothing is missed: the half-close in the last readiness
// seen covers what came before, the new event what comes after.
//
// For sockets of an io_context run by one thread (each worker's loop): the
// reactor's state for the socket is read and changed without its lock.
//
// Built on Asio's reactor operation type (Boost 1.81, epoll): the reactor
// runs the operation as it runs its own reads, and a short read reports the
// socket exhausted, as Asio's own sends do after a short write.
#include <boost/asio/buffer.hpp>
#include <boost/asio/detail/epoll_reactor.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/detail/socket_ops.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/recycling_allocator.hpp>

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

namespace vellgard::platform::net::detail {

namespace quiet_impl {

namespace asio = boost::asio;
namespace ad = boost::asio::detail;
using Socket = asio::ip::tcp::socket;
using State = ad::epoll_reactor::descriptor_state;

static_assert(std::is_same_v<ad::reactor, ad::epoll_reactor>, "written for Asio's epoll reactor");

// The socket's state inside Asio (descriptor, flags, the reactor's data),
// reached through a pointer to its protected member.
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

// Registers the socket for the peer's half-close, once. False when it is
// not registered (the reads then never mark it empty).
bool watch_half_close(ad::epoll_reactor& reactor, int fd, State* state);

class ReadOpBase : public ad::reactor_op {
 protected:
  ReadOpBase(int fd, State* state, asio::mutable_buffer buffer, bool may_mark, bool* performed, func_type complete)
      : ad::reactor_op(boost::system::error_code(), &ReadOpBase::do_perform, complete),
        fd_(fd),
        state_(state),
        buffer_(buffer),
        may_mark_(may_mark),
        performed_(performed) {}

 private:
  static status do_perform(ad::reactor_op* base);

  int fd_;
  State* state_;
  asio::mutable_buffer buffer_;
  bool may_mark_;
  bool* performed_;
};

template <class Handler>
class ReadOp final : public ReadOpBase {
 public:
  using Allocator = asio::recycling_allocator<ReadOp>;

  ReadOp(int fd, State* state, asio::mutable_buffer buffer, bool may_mark, bool* performed, Handler handler)
      : ReadOpBase(fd, state, buffer, may_mark, performed, &ReadOp::do_complete), handler_(std::move(handler)) {}

 private:
  // Runs on the loop's thread; with no owner the loop is being destroyed
  // and only the operation's memory is given back.
  static void do_complete(void* owner, ad::scheduler_operation* base, const boost::system::error_code&, std::size_t) {
    auto* op = static_cast<ReadOp*>(base);
    Handler handler(std::move(op->handler_));
    const boost::system::error_code ec = op->ec_;
    const std::size_t n = op->bytes_transferred_;
    op->~ReadOp();
    Allocator().deallocate(op, 1);
    if (owner != nullptr) std::move(handler)(ec, n);
  }

  Handler handler_;
};

}  // namespace quiet_impl

// Reads what has arrived into `buffer` and calls handler(error_code, bytes)
// on the socket's loop, like async_read_some. Cancelling or closing the
// socket ends it with operation_aborted; the end of the input is eof.
// `performed`, when given, is set to true the moment the read takes place
// (bytes, the end of the input or an error), before the handler is queued:
// the loop's own code can then tell, between the two, that the read is no
// longer cancellable. It must stay valid while the read is pending.
template <class Handler>
void async_read_quiet(boost::asio::ip::tcp::socket& socket, boost::asio::mutable_buffer buffer, Handler&& handler,
                      bool* performed = nullptr) {
  namespace asio = boost::asio;
  namespace ad = boost::asio::detail;
  using Op = quiet_impl::ReadOp<std::decay_t<Handler>>;
  auto& impl = quiet_impl::SocketAccess::of(socket);
  auto& context = asio::query(socket.get_executor(), asio::execution::context);
  auto& reactor = quiet_impl::reactor_of(static_cast<asio::io_context&>(context));
  const bool may_mark =
      buffer.size() > 0 && quiet_impl::watch_half_close(reactor, impl.socket_, impl.reactor_data_);
  Op* op = ::new (static_cast<void*>(typename Op::Allocator().allocate(1)))
      Op(impl.socket_, impl.reactor_data_, buffer, may_mark, performed, std::forward<Handler>(handler));
  // An empty buffer reads nothing (a read of no bytes would look like the
  // end of the input); a socket that can't be made non-blocking fails.
  if (buffer.size() == 0 || ((impl.state_ & ad::socket_ops::non_blocking) == 0 &&
                             !ad::socket_ops::set_internal_non_blocking(impl.socket_, impl.state_, true, op->ec_))) {
    if (performed != nullptr) *performed = true;
    reactor.post_immediate_completion(op, false);
    return;
  }
  reactor.start_op(ad::epoll_reactor::read_op, impl.socket_, impl.reactor_data_, op, false, true);
}

}  // namespace vellgard::platform::net::detail
