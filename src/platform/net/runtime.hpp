#pragma once
// The run time: worker threads, each running its own event loop (shared
// nothing), and per worker a set of slots where owners keep state that must
// live on that worker (an HTTP client's multi handle and connection pool).
// The server and the HTTP client share it: a connection, its handler and the
// upstream transfers the handler starts all run on one worker.
//
// At stop, each worker runs its stop hooks (the server closes its
// connections there) and drops its slots on its own thread, lets its loop
// run until the work that was cancelled has unwound, and only then ends, so
// that nothing of a worker is destroyed on another thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace vellgard::platform::net {

class Runtime;
class DeadlineQueue;

class Worker {
 public:
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  ~Worker();

  boost::asio::io_context& context() { return *context_; }
  unsigned index() const { return index_; }

  // The state of one owner on this worker, made by `make()` (returning a
  // std::shared_ptr<T>) on first use. Only from this worker's thread. The
  // slot is destroyed on this thread when the runtime stops.
  template <class T, class Make>
  T& slot(std::uint64_t key, Make&& make) {
    for (auto& [k, p] : slots_) {
      if (k == key) return *static_cast<T*>(p.get());
    }
    std::shared_ptr<T> made = std::forward<Make>(make)();
    T& ref = *made;
    slots_.emplace_back(key, std::shared_ptr<void>(std::move(made)));
    return ref;
  }
  // The state of one owner on this worker if it has been made, else null.
  // Only from this worker's thread.
  template <class T>
  T* find_slot(std::uint64_t key) {
    for (auto& [k, p] : slots_) {
      if (k == key) return static_cast<T*>(p.get());
    }
    return nullptr;
  }
  // A hook run on this worker's thread when the runtime stops, before the
  // slots are dropped. From any thread.
  void add_stop_hook(std::function<void()> hook);

  // True once stop has begun on this worker: new work should not start.
  bool stopping() const { return stopping_; }

  // This worker's time limits (deadline.hpp), made on first use and
  // dropped when it stops. Only from this worker's thread.
  DeadlineQueue& deadlines();

 private:
  friend class Runtime;
  explicit Worker(unsigned index);
  void run_stop();

  unsigned index_;
  std::unique_ptr<boost::asio::io_context> context_;
  std::unique_ptr<DeadlineQueue> deadlines_;
  std::vector<std::pair<std::uint64_t, std::shared_ptr<void>>> slots_;
  std::mutex hooks_mutex_;
  std::vector<std::function<void()>> hooks_;
  bool stopping_ = false;
};

class Runtime {
 public:
  // workers 0: one per logical processor this process may run on (its
  // affinity mask).
  explicit Runtime(unsigned workers = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  unsigned size() const { return static_cast<unsigned>(workers_.size()); }
  Worker& worker(unsigned i) { return *workers_[i]; }
  // The workers in turn (one caller thread only: the accept loop).
  Worker& next();

  // Starts the worker threads; idempotent. Throws std::system_error when the
  // system refuses a thread.
  void start();
  // Stops every worker as described above and joins the threads; idempotent.
  void stop();

  // The worker whose thread calls this, or nullptr on any other thread.
  static Worker* current();
  // A key for Worker::slot, unique in the process.
  static std::uint64_t new_key();

 private:
  std::vector<std::unique_ptr<Worker>> workers_;
  struct Threads;
  std::unique_ptr<Threads> threads_;
  unsigned next_ = 0;
};

// Logical processors this process may run on.
unsigned available_processors();

}  // namespace vellgard::platform::net
