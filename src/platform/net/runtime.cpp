#include "platform/net/runtime.hpp"

#include "platform/log/setup.hpp"
#include "platform/net/deadline.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace vellgard::platform::net {

namespace asio = boost::asio;

namespace {

thread_local Worker* t_current = nullptr;

// How long a stopping worker lets cancelled work unwind before its loop is
// stopped outright.
constexpr auto kUnwindLimit = std::chrono::seconds(5);

}  // namespace

unsigned available_processors() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

Worker::Worker(unsigned index) : index_(index), context_(std::make_unique<asio::io_context>(1)) {}

Worker::~Worker() = default;

DeadlineQueue& Worker::deadlines() {
  if (!deadlines_) deadlines_ = std::make_unique<DeadlineQueue>(*context_);
  return *deadlines_;
}

void Worker::add_stop_hook(std::function<void()> hook) {
  std::lock_guard lock(hooks_mutex_);
  hooks_.push_back(std::move(hook));
}

void Worker::run_stop() {
  stopping_ = true;
  // A hook may add another while running: run those taken here.
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lock(hooks_mutex_);
    hooks.swap(hooks_);
  }
  for (auto& hook : hooks) hook();
  // Dropped newest first: a later owner may use an earlier one.
  while (!slots_.empty()) {
    std::shared_ptr<void> last = std::move(slots_.back().second);
    slots_.pop_back();
    last.reset();
  }
  // Its timer would keep the loop from ending; what still holds a deadline
  // now unwinds without limits.
  deadlines_.reset();
}

struct Runtime::Threads {
  std::vector<std::thread> threads;
  std::vector<std::optional<asio::executor_work_guard<asio::io_context::executor_type>>> guards;
  std::mutex mutex;
  bool started = false;
  bool stopped = false;
};

Runtime::Runtime(unsigned workers) : threads_(std::make_unique<Threads>()) {
  unsigned count = workers != 0 ? workers : available_processors();
  for (unsigned i = 0; i < count; ++i) workers_.push_back(std::unique_ptr<Worker>(new Worker(i)));
  threads_->guards.resize(count);
}

Runtime::~Runtime() { stop(); }

Worker& Runtime::next() {
  Worker& w = *workers_[next_];
  next_ = (next_ + 1) % static_cast<unsigned>(workers_.size());
  return w;
}

void Runtime::start() {
  std::lock_guard lock(threads_->mutex);
  if (threads_->started || threads_->stopped) return;
  threads_->started = true;
  for (auto& w : workers_) {
    threads_->guards[w->index()].emplace(w->context().get_executor());
    Worker* worker = w.get();
    // May throw std::system_error; the threads already started are joined
    // by stop() from the destructor.
    threads_->threads.emplace_back([worker] {
      t_current = worker;
      // The console lines of a loop turn go out in one write, once the work
      // that was ready when the first of them was logged is done.
      log::hold_lines([worker] { asio::post(worker->context(), [] { log::write_held_lines(); }); });
      worker->context().run();
      log::end_holding();
      t_current = nullptr;
    });
  }
}

void Runtime::stop() {
  std::lock_guard lock(threads_->mutex);
  if (threads_->stopped) return;
  threads_->stopped = true;
  if (!threads_->started) {
    // Never ran: nothing was spawned on a worker thread, so the hooks and
    // slots (if any) are run here.
    for (auto& w : workers_) w->run_stop();
    return;
  }
  // Each worker closes what it owns on its own thread, then runs until the
  // cancelled work has unwound; only work that refuses to end is abandoned.
  for (auto& w : workers_) {
    Worker* worker = w.get();
    auto& guard = threads_->guards[worker->index()];
    asio::post(worker->context(), [worker] { worker->run_stop(); });
    guard.reset();
  }
  const auto deadline = std::chrono::steady_clock::now() + kUnwindLimit;
  for (auto& w : workers_) {
    while (!w->context().stopped() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    w->context().stop();
  }
  for (auto& t : threads_->threads) {
    if (t.joinable()) t.join();
  }
}

Worker* Runtime::current() { return t_current; }

std::uint64_t Runtime::new_key() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1);
}

}  // namespace vellgard::platform::net
