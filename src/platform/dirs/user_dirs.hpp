#pragma once
// Where the per-user configuration file lives.
#include <filesystem>
#include <optional>

namespace vellgard::platform::dirs {

// Windows: <roaming application data>\vellgard\vellgard\config\config.yaml,
// given only when the system gives both the roaming and the local
// application-data folders of the user.
// Elsewhere: $XDG_CONFIG_HOME/vellgard/config.yaml when that variable holds
// an absolute path, else $HOME/.config/vellgard/config.yaml.
// std::nullopt when no folder can be given; whether the file exists is the
// caller's question.
std::optional<std::filesystem::path> user_config_file();

}  // namespace vellgard::platform::dirs
