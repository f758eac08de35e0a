#pragma once
// The background writer of the daily log file (internal to the log module).
#include "platform/result.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace vellgard::platform::log {

class DailyFileWriter {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  // Opens (appending, creating folders and file) the file for the date of
  // `now`. The writer thread is started by start().
  static Result<std::unique_ptr<DailyFileWriter>, std::string> open(std::string name, TimePoint now,
                                                                    std::size_t capacity);
  ~DailyFileWriter();
  DailyFileWriter(const DailyFileWriter&) = delete;
  DailyFileWriter& operator=(const DailyFileWriter&) = delete;

  void start();
  // Queues one finished line stamped `time`; false (and the line dropped)
  // when the queue is full. Never waits for the disk.
  bool push(TimePoint time, std::string line) noexcept;
  void flush();
  // Writes what is queued and ends the thread.
  void stop();
  void set_paused(bool paused);
  std::size_t dropped() const noexcept { return dropped_.load(std::memory_order_relaxed); }

 private:
  struct Entry {
    TimePoint time;
    std::string line;
  };

  DailyFileWriter(std::string name, std::size_t capacity) : name_(std::move(name)), capacity_(capacity) {}
  void run();
  void write_batch(std::deque<Entry>& batch);

  std::string name_;
  std::size_t capacity_;
  int fd_ = -1;
  long day_ = 0;  // days since the epoch of the open file

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<Entry> queue_;
  bool stopping_ = false;
  bool paused_ = false;
  bool busy_ = false;
  std::atomic<std::size_t> dropped_{0};
  std::thread thread_;
};

}  // namespace vellgard::platform::log
