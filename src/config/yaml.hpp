#pragma once
// Reading the configuration text. The records are first read straight from
// the parser's events; only when that fails is the text read a second time
// through a generic YAML tree with merge keys applied, and that second
// reading's result or error is final. Missing sections and keys take their
// defaults (see config.hpp).
#include <string_view>

#include "config/config.hpp"
#include "config/yaml_error.hpp"
#include "platform/result.hpp"

namespace vellgard::config {

Result<Config, YamlError> parse_config_yaml(std::string_view text);

}  // namespace vellgard::config
