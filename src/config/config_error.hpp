#pragma once
// Configuration failures. The debug form is what a user sees at start-up:
// the variant's name, "(", the debug form of the carried value, ")".
#include <string>
#include <variant>

#include "config/yaml_error.hpp"
#include "platform/io/io_error.hpp"

namespace vellgard::config {

class ConfigError {
 public:
  enum class Kind { FileRead, Parse, NotFound, Validation };

  static ConfigError file_read(platform::io::IoError e);
  static ConfigError parse(YamlError e);
  static ConfigError not_found(std::string text);
  static ConfigError validation(std::string text);

  Kind kind() const;
  // "Failed to read configuration file: {}", "Failed to parse configuration: {}",
  // the carried text, "Invalid configuration: {}".
  std::string display() const;
  // FileRead(<io debug>), Parse(<yaml debug>), NotFound("..."), Validation("...")
  std::string debug() const;

  const std::variant<platform::io::IoError, YamlError, std::string>& payload() const { return payload_; }

 private:
  ConfigError(Kind kind, std::variant<platform::io::IoError, YamlError, std::string> payload)
      : kind_(kind), payload_(std::move(payload)) {}
  Kind kind_;
  std::variant<platform::io::IoError, YamlError, std::string> payload_;
};

}  // namespace vellgard::config
