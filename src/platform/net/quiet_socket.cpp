#include "platform/net/quiet_socket.hpp"

#ifndef VELLGARD_PLAIN_READS

#include <sys/epoll.h>

#include <cstdint>

namespace vellgard::platform::net::detail::quiet_impl {

namespace {

// Pointers to members of Asio's reactor that it keeps to itself. Naming a
// private member is allowed in an explicit instantiation; the friend
// function defined there hands the pointer out.
template <class Tag, typename Tag::Type Member>
struct Expose {
  friend typename Tag::Type member_of(Tag) { return Member; }
};

struct EpollFd {
  using Type = int ad::epoll_reactor::*;
  friend Type member_of(EpollFd);
};
template struct Expose<EpollFd, &ad::epoll_reactor::epoll_fd_>;

struct RegisteredEvents {
  using Type = uint32_t State::*;
  friend Type member_of(RegisteredEvents);
};
template struct Expose<RegisteredEvents, &State::registered_events_>;

// The readiness the loop last saw for a descriptor, kept in the operation
// that the reactor queues for it.
struct ReadyEvents {
  using Type = unsigned int ad::scheduler_operation::*;
  friend Type member_of(ReadyEvents);
};
template struct Expose<ReadyEvents, &ad::scheduler_operation::task_result_>;

uint32_t& registered_events(State* state) { return state->*member_of(RegisteredEvents{}); }

unsigned int ready_events(State* state) {
  // The state derives from the operation type privately.
  return ((ad::scheduler_operation*)state)->*member_of(ReadyEvents{});
}

}  // namespace

bool watch_half_close(ad::epoll_reactor& reactor, int fd, State* state) {
  if (state == nullptr) return false;
  uint32_t& registered = registered_events(state);
  if ((registered & EPOLLRDHUP) != 0) return true;
  if (registered == 0) return false;  // not in the reactor's epoll set
  // Changing the registration reports at once whatever is waiting (data, a
  // close), so nothing that came before it is missed.
  epoll_event event{};
  event.events = registered | EPOLLRDHUP;
  event.data.ptr = state;
  if (::epoll_ctl(reactor.*member_of(EpollFd{}), EPOLL_CTL_MOD, fd, &event) != 0) return false;
  registered |= EPOLLRDHUP;
  return true;
}

ad::reactor_op::status ReadOpBase::do_perform(ad::reactor_op* base) {
  auto* op = static_cast<ReadOpBase*>(base);
  if (!ad::socket_ops::non_blocking_recv1(op->fd_, op->buffer_.data(), op->buffer_.size(), 0, true, op->ec_,
                                          op->bytes_transferred_)) {
    return not_done;
  }
  if (op->performed_ != nullptr) *op->performed_ = true;
  if (op->ec_ || !op->may_mark_ || op->bytes_transferred_ >= op->buffer_.size()) return done;
  if ((ready_events(op->state_) & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) return done;
  return done_and_exhausted;
}

}  // namespace vellgard::platform::net::detail::quiet_impl

#endif  // VELLGARD_PLAIN_READS
