#include "platform/net/deadline.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/net/runtime.hpp"

namespace vellgard::platform::net {

namespace asio = boost::asio;
using Clock = Deadline::Clock;

Clock::time_point saturating_deadline(Clock::time_point now, Clock::duration limit) {
  if (limit <= Clock::duration::zero()) return now;
  if (limit >= Clock::time_point::max() - now) return Clock::time_point::max();
  return now + limit;
}

void Deadline::set(Clock::time_point at) {
  if (at == Clock::time_point::max()) {
    clear();
    return;
  }
  at_ = at;
  if (queue_ == nullptr) {
    queue_ = DeadlineQueue::current();
    if (queue_ == nullptr) return;  // not on a worker: no limit runs
    DeadlineQueue::link(*this, queue_->head_);
    ++queue_->size_;
  }
  queue_->moved(*this);
}

void Deadline::set_in(Clock::duration limit) { set(saturating_deadline(Clock::now(), limit)); }

void Deadline::clear() {
  at_ = Clock::time_point::max();
  if (queue_ == nullptr) return;
  --queue_->size_;
  DeadlineQueue::unlink(*this);
  queue_ = nullptr;
}

// The timer and the queue it serves, which a handler already queued when
// the queue goes finds gone.
struct DeadlineQueue::Timer {
  Timer(asio::io_context& context, DeadlineQueue* owner) : timer(context), queue(owner) {}
  asio::steady_timer timer;
  DeadlineQueue* queue;  // null once the queue is gone
};

DeadlineQueue::DeadlineQueue(asio::io_context& context) : timer_(std::make_shared<Timer>(context, this)) {}

DeadlineQueue::~DeadlineQueue() {
  timer_->queue = nullptr;
  timer_->timer.cancel();
  while (head_ != nullptr) {
    Deadline& d = *head_;
    unlink(d);
    d.queue_ = nullptr;
  }
}

DeadlineQueue* DeadlineQueue::current() {
  Worker* worker = Runtime::current();
  return worker != nullptr && !worker->stopping() ? &worker->deadlines() : nullptr;
}

void DeadlineQueue::link(Deadline& d, Deadline*& list) {
  d.list_ = &list;
  d.prev_ = nullptr;
  d.next_ = list;
  if (list != nullptr) list->prev_ = &d;
  list = &d;
}

void DeadlineQueue::unlink(Deadline& d) {
  if (d.prev_ != nullptr) {
    d.prev_->next_ = d.next_;
  } else if (d.list_ != nullptr) {
    *d.list_ = d.next_;
  }
  if (d.next_ != nullptr) d.next_->prev_ = d.prev_;
  d.prev_ = d.next_ = nullptr;
  d.list_ = nullptr;
}

void DeadlineQueue::moved(Deadline& d) {
  if (firing_) {
    earliest_set_while_firing_ = std::min(earliest_set_while_firing_, d.at_);
    return;
  }
  if (d.at_ < armed_at_) arm(d.at_);
}

void DeadlineQueue::arm(Clock::time_point earliest) {
  // Rounded up to the tick, so that deadlines close together share one
  // expiry of the timer.
  const auto since = earliest.time_since_epoch();
  if (since > Clock::duration::max() - kTick) return;
  const Clock::duration tick = kTick;
  const auto ticks = (since + tick - Clock::duration(1)) / tick;
  const Clock::time_point at(ticks * tick);
  if (at >= armed_at_) return;
  armed_at_ = at;
  ++arms_;
  timer_->timer.expires_at(at);  // ends the wait armed before, if any
  timer_->timer.async_wait([timer = timer_](const boost::system::error_code& ec) {
    if (!ec && timer->queue != nullptr) timer->queue->on_timer();
  });
}

void DeadlineQueue::on_timer() {
  armed_at_ = Clock::time_point::max();
  const auto now = Clock::now();
  // What has passed moves to a list of its own first: an expiry may clear,
  // set or destroy any deadline, those of this list included.
  Deadline* expiring = nullptr;
  auto earliest = Clock::time_point::max();
  for (Deadline* d = head_; d != nullptr;) {
    Deadline* next = d->next_;
    if (d->at_ <= now) {
      unlink(*d);
      link(*d, expiring);
    } else {
      earliest = std::min(earliest, d->at_);
    }
    d = next;
  }
  firing_ = true;
  earliest_set_while_firing_ = Clock::time_point::max();
  while (expiring != nullptr) {
    Deadline& d = *expiring;
    unlink(d);
    d.queue_ = nullptr;
    --size_;
    d.at_ = Clock::time_point::max();
    if (d.expiry_ != nullptr) d.expiry_(d.owner_);
  }
  firing_ = false;
  earliest = std::min(earliest, earliest_set_while_firing_);
  if (earliest != Clock::time_point::max()) arm(earliest);
}

}  // namespace vellgard::platform::net
