/*
 * Renders a YAML error in two forms, both showing the message with its key path prefixed.
 */
#include "config/yaml_error.hpp"

#include <fmt/format.h>

#include "platform/text/text.hpp"

namespace vellgard::config {
namespace {

// A path of "." marks the top level and, like an absent path, adds no prefix.
std::string with_path(const YamlError& e) {
  if (e.path && *e.path != ".") return fmt::format("{}: {}", *e.path, e.message);
  return e.message;
}

}  // namespace

std::string YamlError::debug() const {
  std::string out = "Error(";
  platform::text::append_debug_quote(out, with_path(*this));
  if (position) out += fmt::format(", line: {}, column: {}", position->line, position->column);
  out += ')';
  return out;
}

std::string YamlError::display() const {
  std::string out = with_path(*this);
  // A 1:1 position is left out of the display form, though debug still shows it.
  if (position && !(position->line == 1 && position->column == 1)) {
    out += fmt::format(" at line {} column {}", position->line, position->column);
  }
  return out;
}

}  // namespace vellgard::config
