// The worker's deadline queue: assignments that move a deadline later cost
// its timer nothing, a deadline is met within a tick and never before, and
// an expiry may destroy what else expires with it.
#include "platform/net/deadline.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <future>
#include <memory>
#include <vector>

#include "platform/net/runtime.hpp"

namespace vellgard::platform::net {
namespace {

using namespace std::chrono_literals;
using Clock = Deadline::Clock;

// Runs `body` on a worker of `runtime` and waits for it.
template <class Body>
void on_worker(Runtime& runtime, Body body) {
  std::promise<void> done;
  boost::asio::post(runtime.worker(0).context(), [&] {
    body();
    done.set_value();
  });
  ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
}

TEST(DeadlineQueue, OnlyADeadlineEarlierThanTheArmedOneRearmsTheTimer) {
  Runtime runtime(1);
  runtime.start();
  std::vector<std::uint64_t> arms;
  Deadline a;
  Deadline b;
  on_worker(runtime, [&] {
    const auto now = Clock::now();
    DeadlineQueue& queue = *DeadlineQueue::current();
    a.set(now + 10s);
    arms.push_back(queue.arms());
    for (int i = 1; i <= 100; ++i) a.set(now + 10s + i * 1ms);  // a keep-alive deadline moving on
    arms.push_back(queue.arms());
    b.set(now + 5s);
    arms.push_back(queue.arms());
    b.clear();
    a.clear();
    arms.push_back(queue.arms());
    arms.push_back(queue.size());
  });
  EXPECT_EQ(arms, (std::vector<std::uint64_t>{1, 1, 2, 2, 0}));
}

struct Expiring {
  Deadline deadline;
  Clock::time_point due;
  std::unique_ptr<Expiring>* other = nullptr;  // destroyed by this one's expiry
  std::promise<Clock::duration>* ran = nullptr;
};

TEST(DeadlineQueue, ExpiryRunsOnceNotBeforeItsTimeAndMayDestroyAnotherThatExpires) {
  Runtime runtime(1);
  runtime.start();
  auto first = std::make_unique<Expiring>();
  auto second = std::make_unique<Expiring>();
  first->other = &second;
  second->other = &first;
  std::promise<Clock::duration> ran;
  auto expire = [](void* owner) {
    auto* e = static_cast<Expiring*>(owner);
    auto* promise = e->ran;
    const auto lateness = Clock::now() - e->due;
    e->other->reset();  // the other one, due at the same time, goes before it runs
    promise->set_value(lateness);
  };
  on_worker(runtime, [&] {
    const auto due = Clock::now() + 120ms;
    for (auto* e : {first.get(), second.get()}) {
      e->due = due;
      e->ran = &ran;
      e->deadline.set_expiry(expire, e);
      e->deadline.set(due);
    }
  });
  auto lateness = ran.get_future();
  ASSERT_EQ(lateness.wait_for(10s), std::future_status::ready);
  EXPECT_GE(lateness.get(), Clock::duration::zero());
  std::size_t left = 0;
  on_worker(runtime, [&] { left = DeadlineQueue::current()->size(); });
  EXPECT_EQ(left, 0u);  // a second expiry would have set the promise twice and thrown
  EXPECT_NE(first == nullptr, second == nullptr);
  on_worker(runtime, [&] {
    first.reset();
    second.reset();
  });
}

TEST(DeadlineQueue, SumsThatDoNotFitMeanNoDeadline) {
  const auto now = Clock::now();
  EXPECT_EQ(saturating_deadline(now, Clock::duration::max()), Clock::time_point::max());
  EXPECT_EQ(saturating_deadline(now, 1s), now + 1s);
  EXPECT_EQ(saturating_deadline(now, -1s), now);
}

}  // namespace
}  // namespace vellgard::platform::net
