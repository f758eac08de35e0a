/*
 * Builds configuration errors through four named constructors, each pairing a kind with the one
 * payload type that kind carries, and renders them for display and debugging. Both renderers read
 * the payload with std::get chosen by the kind, so the pairing made here must hold.
 */
#include "config/config_error.hpp"

#include <fmt/format.h>

#include "platform/text/text.hpp"

namespace vellgard::config {

ConfigError ConfigError::file_read(platform::io::IoError e) { return ConfigError(Kind::FileRead, std::move(e)); }
ConfigError ConfigError::parse(YamlError e) { return ConfigError(Kind::Parse, std::move(e)); }
ConfigError ConfigError::not_found(std::string text) { return ConfigError(Kind::NotFound, std::move(text)); }
ConfigError ConfigError::validation(std::string text) { return ConfigError(Kind::Validation, std::move(text)); }

ConfigError::Kind ConfigError::kind() const { return kind_; }

std::string ConfigError::display() const {
  switch (kind_) {
    case Kind::FileRead:
      return "Failed to read configuration file: " + std::get<platform::io::IoError>(payload_).display();
    case Kind::Parse: return "Failed to parse configuration: " + std::get<YamlError>(payload_).display();
    case Kind::NotFound: return std::get<std::string>(payload_);
    case Kind::Validation: return "Invalid configuration: " + std::get<std::string>(payload_);
  }
  // Only a kind_ outside the enumeration reaches here, since the switch names every enumerator.
  return {};
}

std::string ConfigError::debug() const {
  switch (kind_) {
    case Kind::FileRead: return fmt::format("FileRead({})", std::get<platform::io::IoError>(payload_).debug());
    case Kind::Parse: return fmt::format("Parse({})", std::get<YamlError>(payload_).debug());
    // Plain-text kinds are quoted with debug_quote, while the error kinds embed their own debug
    // form.
    case Kind::NotFound: return fmt::format("NotFound({})", platform::text::debug_quote(std::get<std::string>(payload_)));
    case Kind::Validation:
      return fmt::format("Validation({})", platform::text::debug_quote(std::get<std::string>(payload_)));
  }
  return {};
}

}  // namespace vellgard::config
