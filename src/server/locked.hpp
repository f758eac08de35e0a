#pragma once
// A value behind a reader-writer lock. The shared state holds these behind
// shared handles; callers hold the lock around one update or one read and
// never across a wait (read/write take a callable so the lock cannot leak
// out of the call).
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace vellgard::server {

template <class T>
class RwLocked {
 public:
  RwLocked() = default;
  explicit RwLocked(T value) : value_(std::move(value)) {}
  RwLocked(const RwLocked&) = delete;
  RwLocked& operator=(const RwLocked&) = delete;

  template <class F>
  decltype(auto) read(F&& f) const {
    std::shared_lock lock(mutex_);
    return std::forward<F>(f)(static_cast<const T&>(value_));
  }

  template <class F>
  decltype(auto) write(F&& f) {
    std::unique_lock lock(mutex_);
    return std::forward<F>(f)(value_);
  }

  T snapshot() const {
    std::shared_lock lock(mutex_);
    return value_;
  }

 private:
  mutable std::shared_mutex mutex_;
  T value_{};
};

}  // namespace vellgard::server
