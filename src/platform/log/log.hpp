#pragma once
// The process-wide logging facade. Events carry a level, a target (a module
// path such as "vellgard::server") and a finished message. The VG_* macros
// test the filter before anything is formatted, so a disabled event costs
// only the level test.
#include <fmt/compile.h>
#include <fmt/format.h>

#include <cstddef>
#include <iterator>
#include <string_view>
#include <utility>

namespace vellgard::platform::log {

enum class Level { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// True when an event of this level and target passes the installed filter.
// Before installation nothing is enabled (events are lost).
bool enabled(Level level, std::string_view target) noexcept;

// Formats one line for the installed outputs. Never blocks on the disk and
// never throws; a line that cannot be written is lost.
void emit(Level level, std::string_view target, std::string_view message) noexcept;

namespace detail {

// The calling thread's buffer for messages being formatted.
fmt::memory_buffer& message_buffer() noexcept;

// Formats the message at the end of the thread's buffer, so that a message
// costs no allocation once the buffer has grown (a message formatted while
// another is, by one of its arguments, goes after it), and emits it.
template <class Format, class... Args>
void emit_formatted(Level level, std::string_view target, const Format& format, Args&&... args) {
  fmt::memory_buffer& buffer = message_buffer();
  struct Restore {
    fmt::memory_buffer& buffer;
    std::size_t size;
    ~Restore() {
      buffer.resize(size);
      // One huge message should not pin its memory to the thread for good.
      if (size == 0 && buffer.capacity() > 64 * 1024) buffer = fmt::memory_buffer();
    }
  } restore{buffer, buffer.size()};
  fmt::format_to(std::back_inserter(buffer), format, std::forward<Args>(args)...);
  emit(level, target, std::string_view(buffer.data() + restore.size, buffer.size() - restore.size));
}

}  // namespace detail

}  // namespace vellgard::platform::log

// The format string is a literal, compiled into the call site (FMT_COMPILE)
// so that no format text is parsed while the proxy runs.
#define VG_LOG_COMPILED_(format, ...) FMT_COMPILE(format) __VA_OPT__(, ) __VA_ARGS__
#define VG_LOG(level, target, ...)                                                                 \
  do {                                                                                             \
    if (::vellgard::platform::log::enabled((level), (target))) {                                   \
      ::vellgard::platform::log::detail::emit_formatted((level), (target), VG_LOG_COMPILED_(__VA_ARGS__)); \
    }                                                                                              \
  } while (0)

#define VG_TRACE(target, ...) VG_LOG(::vellgard::platform::log::Level::Trace, target, __VA_ARGS__)
#define VG_DEBUG(target, ...) VG_LOG(::vellgard::platform::log::Level::Debug, target, __VA_ARGS__)
#define VG_INFO(target, ...) VG_LOG(::vellgard::platform::log::Level::Info, target, __VA_ARGS__)
#define VG_WARN(target, ...) VG_LOG(::vellgard::platform::log::Level::Warn, target, __VA_ARGS__)
#define VG_ERROR(target, ...) VG_LOG(::vellgard::platform::log::Level::Error, target, __VA_ARGS__)
