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
// reactor's state for the socket is read and changed without its lock, so
// a read is started only on the socket's own loop thread (asserted).
//
// Built on Asio's reactor operation type and private members of Boost
// 1.81's epoll reactor: the reactor runs the operation as it runs its own
// reads, and a short read reports the socket exhausted, as Asio's own sends
// do after a short write. Any other Boost version is refused; configured
// with VELLGARD_PLAIN_READS=ON, the same callers get Asio's own reads
// instead (every read then tries the socket first).
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/assert.hpp>
#include <boost/version.hpp>

#include <cstddef>
#include <utility>

#ifndef VELLGARD_PLAIN_READS
#if BOOST_VERSION != 108100
#error "quiet_socket.hpp reaches private members of Boost 1.81's Asio reactor; with any other Boost, configure with -DVELLGARD_PLAIN_READS=ON (plain Asio reads)"
#endif
#include <boost/asio/detail/epoll_reactor.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/detail/socket_ops.hpp>
#include <boost/asio/recycling_allocator.hpp>

#include <new>
#include <type_traits>
#else
#include <sys/socket.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#endif

namespace vellgard::platform::net::detail {

namespace quiet_impl {

namespace asio = boost::asio;
using Socket = asio::ip::tcp::socket;
using boost::system::error_code;

// Whether the calling thread runs the socket's loop.
inline bool on_own_loop(Socket& socket) {
  auto& context = asio::query(socket.get_executor(), asio::execution::context);
  return static_cast<asio::io_context&>(context).get_executor().running_in_this_thread();
}

#ifndef VELLGARD_PLAIN_READS

namespace ad = boost::asio::detail;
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

// Installed on the handler's cancellation slot: takes the read out of the
// reactor's queue, which completes it with operation_aborted. A read that
// has already taken place is not undone.
class CancelRead {
 public:
  CancelRead(ad::epoll_reactor* reactor, State** state, int fd) : reactor_(reactor), state_(state), fd_(fd) {}
  void operator()(asio::cancellation_type type) {
    if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                 asio::cancellation_type::total)) != asio::cancellation_type::none) {
      reactor_->cancel_ops_by_key(fd_, *state_, ad::epoll_reactor::read_op, this);
    }
  }

 private:
  ad::epoll_reactor* reactor_;
  State** state_;
  int fd_;
};

class ReadOpBase : public ad::reactor_op {
 protected:
  ReadOpBase(int fd, State* state, asio::mutable_buffer buffer, bool may_mark, bool* performed, func_type complete)
      : ad::reactor_op(error_code(), &ReadOpBase::do_perform, complete),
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
  // Runs on the loop's thread, which is the handler's (the read was started
  // there); with no owner the loop is being destroyed and only the
  // operation's memory is given back. The cancellation handler goes before
  // the handler runs: the read it would cancel is over.
  static void do_complete(void* owner, ad::scheduler_operation* base, const error_code&, std::size_t) {
    auto* op = static_cast<ReadOp*>(base);
    Handler handler(std::move(op->handler_));
    const error_code ec = op->ec_;
    const std::size_t n = op->bytes_transferred_;
    const bool cancellable = op->cancellation_key_ != nullptr;
    op->~ReadOp();
    Allocator().deallocate(op, 1);
    if (owner == nullptr) return;
    if (cancellable) asio::get_associated_cancellation_slot(handler).clear();
    std::move(handler)(ec, n);
  }

  Handler handler_;
};

struct Initiate {
  Socket& socket;

  template <class Handler>
  void operator()(Handler&& handler, asio::mutable_buffer buffer, bool* performed) const {
    BOOST_ASSERT_MSG(on_own_loop(socket), "async_read_quiet away from its socket's loop");
    using Op = ReadOp<std::decay_t<Handler>>;
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto& impl = SocketAccess::of(socket);
    auto& context = asio::query(socket.get_executor(), asio::execution::context);
    auto& reactor = reactor_of(static_cast<asio::io_context&>(context));
    const bool may_mark = buffer.size() > 0 && watch_half_close(reactor, impl.socket_, impl.reactor_data_);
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
    if (slot.is_connected()) {
      op->cancellation_key_ = &slot.template emplace<CancelRead>(&reactor, &impl.reactor_data_, impl.socket_);
    }
    reactor.start_op(ad::epoll_reactor::read_op, impl.socket_, impl.reactor_data_, op, false, true);
  }
};

#else  // VELLGARD_PLAIN_READS

// Asio's own read. Given `performed`, the read cannot be left to Asio: a
// read that finds bytes at once completes through a post, and between the
// two the caller could not tell that it took place. So the socket is tried
// here, and when it has nothing yet, the read waits for readiness and is
// made from that wait's completion, which runs in the pass of the loop
// that saw the readiness. Such a read must be the socket's only operation
// (the watch of an idle pooled connection is).
template <class Handler>
struct WaitThenRead {
  Socket& socket;
  asio::mutable_buffer buffer;
  bool* performed;
  Handler handler;

  using cancellation_slot_type = asio::associated_cancellation_slot_t<Handler>;
  cancellation_slot_type get_cancellation_slot() const noexcept {
    return asio::get_associated_cancellation_slot(handler);
  }

  // True when the read took place (and the handler was given its outcome
  // through `finish`).
  template <class Finish>
  bool try_read(Finish&& finish) {
    const ssize_t n = ::recv(socket.native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return false;
    *performed = true;
    error_code ec;
    if (n < 0) ec = error_code(errno, asio::error::get_system_category());
    if (n == 0) ec = asio::error::eof;
    std::forward<Finish>(finish)(ec, n < 0 ? 0 : static_cast<std::size_t>(n));
    return true;
  }

  void operator()(const error_code& wait_ec) {
    if (wait_ec) {
      std::move(handler)(wait_ec, std::size_t{0});
      return;
    }
    if (try_read([this](const error_code& ec, std::size_t n) { std::move(handler)(ec, n); })) return;
    socket.async_wait(Socket::wait_read, std::move(*this));
  }
};

struct Initiate {
  Socket& socket;

  template <class Handler>
  void operator()(Handler&& handler, asio::mutable_buffer buffer, bool* performed) const {
    BOOST_ASSERT_MSG(on_own_loop(socket), "async_read_quiet away from its socket's loop");
    if (performed == nullptr) {
      socket.async_read_some(buffer, std::forward<Handler>(handler));
      return;
    }
    WaitThenRead<std::decay_t<Handler>> op{socket, buffer, performed, std::forward<Handler>(handler)};
    if (buffer.size() == 0) {
      *performed = true;
      asio::post(socket.get_executor(), [h = std::move(op.handler)]() mutable { std::move(h)(error_code(), 0); });
      return;
    }
    const bool read = op.try_read([&](const error_code& ec, std::size_t n) {
      asio::post(socket.get_executor(), [h = std::move(op.handler), ec, n]() mutable { std::move(h)(ec, n); });
    });
    if (!read) socket.async_wait(Socket::wait_read, std::move(op));
  }
};

#endif  // VELLGARD_PLAIN_READS

}  // namespace quiet_impl

// Reads what has arrived into `buffer` and completes with (error_code,
// bytes) on the socket's loop, like async_read_some: an Asio asynchronous
// operation for any completion token, started on the socket's own loop
// thread. Cancellation through the handler's cancellation slot (terminal,
// partial or total), cancelling or closing the socket ends a read not yet
// made with operation_aborted; the end of the input is eof.
// `performed`, when given, is set to true the moment the read takes place
// (bytes, the end of the input or an error), before the handler is queued:
// the loop's own code can then tell, between the two, that the read is no
// longer cancellable. It must stay valid while the read is pending.
template <class Token>
auto async_read_quiet(boost::asio::ip::tcp::socket& socket, boost::asio::mutable_buffer buffer, Token&& token,
                      bool* performed = nullptr) {
  return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
      quiet_impl::Initiate{socket}, token, buffer, performed);
}

}  // namespace vellgard::platform::net::detail
