#pragma once
// Start-up's logging set-up: the filter from `filter_text` (text that does
// not parse falls back to "info"; an empty text lets nothing through),
// colour unless NO_COLOR is set to a non-empty value, and the console or,
// with `file`, the daily log file "<file>.<YYYY-MM-DD>" with its background
// writer. Lines still queued for the file are written when the process ends
// through exit() or a return from main.
//
// Call it on the main thread: the installing thread is numbered first, so
// console lines of the main thread read ThreadId(01).
#include "platform/result.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace vellgard {

// The error is the text start-up prints before it stops: it contains
// "initializing rolling file appender failed" and the OS error when the
// file cannot be opened, "failed to set global default subscriber" when
// logging is installed already.
Result<void, std::string> install_logging(std::string_view filter_text, const std::optional<std::string>& file);

}  // namespace vellgard
