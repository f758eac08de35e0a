/*
 * Renders a JSON reading failure as one line, leaving out a path that is empty or made only of
 * "?".
 */
#include "platform/json/error.hpp"

#include <fmt/format.h>

namespace vellgard::platform::json {

std::string Error::display() const {
  if (path.empty() || path_unknown_only) return fmt::format("{} at line {} column {}", message, line, column);
  return fmt::format("{}: {} at line {} column {}", path, message, line, column);
}

}  // namespace vellgard::platform::json
