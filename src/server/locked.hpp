#pragma once
// The shapes of what every worker thread updates: a counter, and a record
// kept in shards. The shared state holds these behind shared handles;
// callers update or read through a callable, so that no lock can leak out
// of the call or be held across a wait.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>

namespace vellgard::server {

// A u64 counter without a lock: every update is one atomic step, so each
// one counts, and it wraps on overflow.
class AtomicCounter {
 public:
  explicit AtomicCounter(std::uint64_t start = 0) : value_(start) {}
  AtomicCounter(const AtomicCounter&) = delete;
  AtomicCounter& operator=(const AtomicCounter&) = delete;

  // `f` changes a copy of the value; the result is stored unless another
  // update came in between, and then `f` runs again on the newer value.
  template <class F>
  void write(F&& f) {
    std::uint64_t seen = value_.load(std::memory_order_relaxed);
    std::uint64_t next;
    do {
      next = seen;
      f(next);
    } while (!value_.compare_exchange_weak(seen, next, std::memory_order_relaxed));
  }

  std::uint64_t snapshot() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_;
};

// A record of counts kept as one copy per shard, each behind a lock of its
// own. A thread always writes to the same shard and threads are spread over
// the shards, so the worker threads do not take each other's locks nor
// share the cache lines of their counts. T adds another T's counts to its
// own with add(), which is how a read sees the whole: it takes every
// shard's lock (in order; a writer only ever holds one) and sums the shards
// into one T, the record as it stood at that moment, as one lock over one
// record would show it.
template <class T>
class Sharded {
 public:
  Sharded() = default;
  Sharded(const Sharded&) = delete;
  Sharded& operator=(const Sharded&) = delete;

  template <class F>
  decltype(auto) write(F&& f) {
    Shard& shard = shards_[shard_of_this_thread()];
    std::lock_guard lock(shard.mutex);
    return std::forward<F>(f)(shard.value);
  }

  template <class F>
  decltype(auto) read(F&& f) const {
    const T whole = snapshot();
    return std::forward<F>(f)(whole);
  }

  T snapshot() const {
    std::array<std::unique_lock<std::mutex>, kShards> locks;
    for (std::size_t i = 0; i < kShards; ++i) locks[i] = std::unique_lock(shards_[i].mutex);
    T whole{};
    for (const Shard& shard : shards_) whole.add(shard.value);
    return whole;
  }

 private:
  static constexpr std::size_t kShards = 16;
  struct alignas(64) Shard {
    mutable std::mutex mutex;
    T value{};
  };

  static std::size_t shard_of_this_thread() {
    static std::atomic<std::size_t> next{0};
    thread_local const std::size_t index = next.fetch_add(1, std::memory_order_relaxed) % kShards;
    return index;
  }

  std::array<Shard, kShards> shards_;
};

}  // namespace vellgard::server
