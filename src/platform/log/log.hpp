#pragma once
// The process-wide logging facade. Events carry a level, a target (a module
// path such as "vellgard::server") and a finished message. The VG_* macros
// test the filter before anything is formatted, so a disabled event costs
// only the level test.
#include <fmt/format.h>

#include <string_view>

namespace vellgard::platform::log {

enum class Level { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// True when an event of this level and target passes the installed filter.
// Before installation nothing is enabled (events are lost).
bool enabled(Level level, std::string_view target) noexcept;

// Formats one line for the installed outputs. Never blocks on the disk and
// never throws; a line that cannot be written is lost.
void emit(Level level, std::string_view target, std::string_view message) noexcept;

}  // namespace vellgard::platform::log

#define VG_LOG(level, target, ...)                                                        \
  do {                                                                                    \
    if (::vellgard::platform::log::enabled((level), (target))) {                          \
      ::vellgard::platform::log::emit((level), (target), ::fmt::format(__VA_ARGS__));     \
    }                                                                                     \
  } while (0)

#define VG_TRACE(target, ...) VG_LOG(::vellgard::platform::log::Level::Trace, target, __VA_ARGS__)
#define VG_DEBUG(target, ...) VG_LOG(::vellgard::platform::log::Level::Debug, target, __VA_ARGS__)
#define VG_INFO(target, ...) VG_LOG(::vellgard::platform::log::Level::Info, target, __VA_ARGS__)
#define VG_WARN(target, ...) VG_LOG(::vellgard::platform::log::Level::Warn, target, __VA_ARGS__)
#define VG_ERROR(target, ...) VG_LOG(::vellgard::platform::log::Level::Error, target, __VA_ARGS__)
