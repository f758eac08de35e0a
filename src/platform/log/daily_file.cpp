/*
 * Writes log lines to a file named after the current UTC day, on a thread of its own. push()
 * queues finished lines under the mutex; run() takes the whole queue at once and write_batch()
 * writes it outside the lock, switching to a new dated file when a line's day passes the open
 * file's day. The mutex guards queue_, stopping_, paused_ and busy_; flush() waits on idle_ and
 * run() on wake_. The order of calls is open(), then start(), then push(), flush() and
 * set_paused(); stop(), also run by the destructor, drains the queue and joins the thread.
 */
#include "platform/log/daily_file.hpp"

#include "platform/log/setup.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

namespace vellgard::platform::log {
namespace {

// Whole days since the system_clock epoch, so days turn at UTC midnight; write_batch compares
// these counts to see a change of day.
long day_of(std::chrono::system_clock::time_point time) {
  return static_cast<long>(std::chrono::floor<std::chrono::days>(time).time_since_epoch().count());
}

std::string os_error_text(int code) {
  return fmt::format("{} (os error {})", std::strerror(code), code);
}

// Opens the file for appending, creating it and any missing folders.
Result<int, std::string> open_log_file(const std::string& path) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    // The error_code overload reports failure in ec instead of throwing, and a folder that already
    // exists is no error.
    std::filesystem::create_directories(parent, ec);
    if (ec) {
      return unexpected(fmt::format("failed to create log folder {}: {}", parent.string(),
                                    os_error_text(ec.value())));
    }
  }
  // O_APPEND puts every write at the current end of the file; mode 0644 applies only when the file
  // is created.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    // errno is read at once, before the formatting calls below can change it.
    const int code = errno;
    return unexpected(fmt::format("failed to create log file {}: {}", path, os_error_text(code)));
  }
  return fd;
}

void write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  // write may take fewer bytes than asked, so the loop goes on from where it stopped; an
  // interrupted call is simply retried.
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // the lines are lost; logging goes on
    }
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

// A name "app" gives "app.YYYY-MM-DD", with month and day padded to two digits; an empty name
// gives the date alone. Any folders in the name become folders of the path.
std::string daily_file_name(std::string_view name, std::chrono::system_clock::time_point time) {
  const std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(time)};
  const std::string date = fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()),
                                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  if (name.empty()) return date;
  return fmt::format("{}.{}", name, date);
}

// The file is opened before the writer is built, so a failed open leaves nothing to undo.
Result<std::unique_ptr<DailyFileWriter>, std::string> DailyFileWriter::open(std::string name, TimePoint now,
                                                                            std::size_t capacity) {
  auto fd = open_log_file(daily_file_name(name, now));
  if (!fd) return unexpected(fmt::format("initializing rolling file appender failed: {}", fd.error()));
  std::unique_ptr<DailyFileWriter> writer(new DailyFileWriter(std::move(name), capacity));
  writer->fd_ = *fd;
  writer->day_ = day_of(now);
  return writer;
}

// stop() drains and joins first, so the thread never writes to a closed descriptor.
DailyFileWriter::~DailyFileWriter() {
  stop();
  if (fd_ >= 0) ::close(fd_);
}

// Call it once: assigning to a std::thread that is still joinable ends the program.
void DailyFileWriter::start() { thread_ = std::thread([this] { run(); }); }

bool DailyFileWriter::push(TimePoint time, std::string line) noexcept {
  {
    std::lock_guard lock(mutex_);
    // Refusing lines once stopping keeps them from queueing after run() has left.
    if (queue_.size() >= capacity_ || stopping_) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    try {
      queue_.push_back(Entry{time, std::move(line)});
    } catch (...) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
  }
  wake_.notify_one();
  return true;
}

void DailyFileWriter::flush() {
  std::unique_lock lock(mutex_);
  // With no thread, nothing would empty the queue and the wait would never end.
  if (!thread_.joinable()) return;
  // Ends when the queue is empty and no batch is being written, and also on pause or stop, when no
  // writing may follow.
  idle_.wait(lock, [&] { return paused_ || stopping_ || (queue_.empty() && !busy_); });
}

void DailyFileWriter::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void DailyFileWriter::set_paused(bool paused) {
  {
    std::lock_guard lock(mutex_);
    paused_ = paused;
  }
  wake_.notify_one();
  // Pausing ends any flush() that is waiting.
  idle_.notify_all();
}

void DailyFileWriter::run() {
  std::deque<Entry> batch;
  std::unique_lock lock(mutex_);
  while (true) {
    // While paused, lines pile up to the capacity; stopping wakes the thread even then.
    wake_.wait(lock, [&] { return stopping_ || (!paused_ && !queue_.empty()); });
    // When stopping with lines queued, they are written first; the loop ends only once it wakes to
    // an empty queue.
    if (queue_.empty()) break;  // stopping with nothing left
    // The swap hands over the whole queue at once and leaves an empty one for push().
    batch.swap(queue_);
    // busy_ keeps flush() waiting while a batch is written, though queue_ is already empty.
    busy_ = true;
    lock.unlock();
    write_batch(batch);
    batch.clear();
    lock.lock();
    busy_ = false;
    idle_.notify_all();
  }
  busy_ = false;
  idle_.notify_all();
}

void DailyFileWriter::write_batch(std::deque<Entry>& batch) {
  std::string out;
  for (Entry& e : batch) {
    const long day = day_of(e.time);
    // Only forward: a line stamped just before midnight but queued after a
    // later one stays in the current file instead of reopening yesterday's.
    if (day > day_) {
      if (!out.empty()) {
        write_all(fd_, out);
        out.clear();
      }
      if (auto fd = open_log_file(daily_file_name(name_, e.time))) {
        ::close(fd_);
        fd_ = *fd;
        day_ = day;
      }
      // When the new file cannot be opened the line goes to the current
      // one, and the next line tries again.
    }
    // A batch of one line is written straight from the entry, without the copy into out.
    if (out.empty() && batch.size() == 1) {
      write_all(fd_, e.line);
    } else {
      out.append(e.line);
    }
  }
  if (!out.empty()) write_all(fd_, out);
}

}  // namespace vellgard::platform::log
