#include "platform/dirs/user_dirs.hpp"

#ifdef _WIN32
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>
#ifdef _MSC_VER
#pragma comment(lib, "shell32.lib")
#pragma comment(lib, "ole32.lib")
#endif
#else
#include <cstdlib>
#endif

namespace vellgard::platform::dirs {

#ifdef _WIN32

namespace {

// One known folder of the current user, or nothing when the system cannot
// give it (no profile loaded, folder redirected to nowhere, ...).
std::optional<std::filesystem::path> known_folder(REFKNOWNFOLDERID id) {
  PWSTR raw = nullptr;
  const HRESULT hr = SHGetKnownFolderPath(id, 0, nullptr, &raw);
  std::optional<std::filesystem::path> out;
  if (SUCCEEDED(hr) && raw != nullptr) out = std::filesystem::path(raw);
  CoTaskMemFree(raw);  // owed even when the call fails
  return out;
}

}  // namespace

std::optional<std::filesystem::path> user_config_file() {
  auto roaming = known_folder(FOLDERID_RoamingAppData);
  auto local = known_folder(FOLDERID_LocalAppData);
  if (!roaming || !local) return std::nullopt;
  return *roaming / "vellgard" / "vellgard" / "config" / "config.yaml";
}

#else

std::optional<std::filesystem::path> user_config_file() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr) {
    std::filesystem::path base(xdg);
    if (base.is_absolute()) return base / "vellgard" / "config.yaml";
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return std::filesystem::path(home) / ".config" / "vellgard" / "config.yaml";
  }
  return std::nullopt;
}

#endif

}  // namespace vellgard::platform::dirs
