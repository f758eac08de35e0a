#pragma once
// Time limits on one worker: every limit of the worker (a connection's
// idle or head limit, an upstream transfer's total or connect limit, the
// expiry of idle pooled connections) is a Deadline in the worker's one
// DeadlineQueue, which one coarse timer drives.
//
// Setting a deadline is an assignment: no system call and no allocation.
// The queue's timer is armed for the earliest deadline, rounded up to the
// tick; a deadline set later than that changes nothing until the timer
// fires, and only one set earlier re-arms it. When the timer fires, the
// queue runs the expiry of every deadline that has passed and arms itself
// for the earliest one left. A limit is therefore met within one tick
// after it passes, never before; a keep-alive connection whose deadline
// moves on with every request costs the timer nothing.
//
// Only from the worker's own thread. A Deadline leaves its queue when it
// is destroyed or cleared; a queue that goes first lets its deadlines go.
#include <chrono>
#include <cstdint>
#include <memory>

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace vellgard::platform::net {

class DeadlineQueue;

class Deadline {
 public:
  using Clock = std::chrono::steady_clock;
  using Expiry = void (*)(void* owner);

  Deadline() = default;
  // `expiry(owner)` runs on the queue's loop, once per passing of the
  // deadline (clear or set it again to be told again).
  Deadline(Expiry expiry, void* owner) : expiry_(expiry), owner_(owner) {}
  ~Deadline() { clear(); }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  void set_expiry(Expiry expiry, void* owner) {
    expiry_ = expiry;
    owner_ = owner;
  }

  // Expires at `at` (time_point::max(): never), on the calling worker's
  // queue.
  void set(Clock::time_point at);
  // `limit` from now, saturating (a limit that does not fit is no limit).
  void set_in(Clock::duration limit);
  void clear();
  Clock::time_point at() const { return at_; }
  bool pending() const { return queue_ != nullptr; }

 private:
  friend class DeadlineQueue;
  DeadlineQueue* queue_ = nullptr;
  // The list it is in: the queue's, or the one of those expiring now.
  Deadline** list_ = nullptr;
  Deadline* prev_ = nullptr;
  Deadline* next_ = nullptr;
  Clock::time_point at_ = Clock::time_point::max();
  Expiry expiry_ = nullptr;
  void* owner_ = nullptr;
};

class DeadlineQueue {
 public:
  using Clock = Deadline::Clock;
  // The precision of every limit.
  static constexpr std::chrono::milliseconds kTick{50};

  explicit DeadlineQueue(boost::asio::io_context& context);
  ~DeadlineQueue();
  DeadlineQueue(const DeadlineQueue&) = delete;
  DeadlineQueue& operator=(const DeadlineQueue&) = delete;

  // The queue of the calling runtime worker (made on first use), or null on
  // any other thread.
  static DeadlineQueue* current();

  // Times the timer was set to a new expiry (for tests and diagnostics).
  std::uint64_t arms() const { return arms_; }
  std::size_t size() const { return size_; }

 private:
  friend class Deadline;
  struct Timer;
  static void link(Deadline& d, Deadline*& list);
  static void unlink(Deadline& d);
  void moved(Deadline& d);
  void arm(Clock::time_point earliest);
  void on_timer();

  std::shared_ptr<Timer> timer_;
  Deadline* head_ = nullptr;
  std::size_t size_ = 0;
  Clock::time_point armed_at_ = Clock::time_point::max();
  bool firing_ = false;
  Clock::time_point earliest_set_while_firing_ = Clock::time_point::max();
  std::uint64_t arms_ = 0;
};

// `now + limit`, or time_point::max() when the sum does not fit.
Deadline::Clock::time_point saturating_deadline(Deadline::Clock::time_point now, Deadline::Clock::duration limit);

}  // namespace vellgard::platform::net
