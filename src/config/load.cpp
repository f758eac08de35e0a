// Finding, reading and validating the configuration file.
#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "config/config.hpp"
#include "config/config_error.hpp"
#include "config/yaml.hpp"
#include "platform/dirs/user_dirs.hpp"
#include "platform/log/log.hpp"

namespace vellgard::config {
namespace {

constexpr const char* kTarget = "vellgard::config";
constexpr const char* kDefaultFile = "config/default.yaml";
// A configuration is a few kilobytes; anything this large is not one.
constexpr std::size_t kMaxConfigBytes = std::size_t{16} << 20;

// An entry exists when the file system reports its metadata, so a
// directory counts; an entry that cannot be looked at does not.
bool entry_exists(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::status(p, ec));
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

Result<std::string, platform::io::IoError> read_text_file(const std::string& path) {
  errno = 0;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return unexpected(platform::io::IoError::from_errno(errno != 0 ? errno : EIO));
  // The size the file system reports says nothing for a device or a pipe
  // (/dev/zero reports 0 and never ends), so the bound is on what is read:
  // one byte past the limit is enough to refuse.
  std::string text;
  char buf[16384];
  bool too_large = false;
  for (;;) {
    const std::size_t got = std::fread(buf, 1, sizeof buf, f);
    if (text.size() + got > kMaxConfigBytes) {
      too_large = true;
      break;
    }
    text.append(buf, got);
    if (got < sizeof buf) break;
  }
  const int err = !too_large && std::ferror(f) ? (errno != 0 ? errno : EIO) : 0;
  std::fclose(f);
  if (too_large) {
    return unexpected(platform::io::IoError::custom(
        "FileTooLarge", fmt::format("file is larger than {} MiB", kMaxConfigBytes >> 20)));
  }
  if (err != 0) return unexpected(platform::io::IoError::from_errno(err));
  if (!valid_utf8(text)) {
    return unexpected(platform::io::IoError::custom("InvalidData", "stream did not contain valid UTF-8"));
  }
  return text;
}

// The first rule broken, in a fixed order, or nothing.
std::optional<std::string> validate(const Config& c) {
  if (c.server.bind.empty()) return "server.bind must not be empty";
  if (c.llm.endpoint.empty()) return "llm.endpoint must not be empty";
  // Written so that a NaN fails as well.
  if (!(c.routing.confidence_threshold >= 0.0f && c.routing.confidence_threshold <= 1.0f)) {
    return "routing.confidence_threshold must be between 0.0 and 1.0";
  }
  if (c.image_pipeline.max_dimension == 0) return "image_pipeline.max_dimension must be greater than 0";
  if (c.image_pipeline.jpeg_quality < 1 || c.image_pipeline.jpeg_quality > 100) {
    return "image_pipeline.jpeg_quality must be between 1 and 100";
  }
  return std::nullopt;
}

}  // namespace

Result<Config, ConfigError> Config::from_file(const std::string& path) {
  auto text = read_text_file(path);
  if (!text) return unexpected(ConfigError::file_read(std::move(text.error())));
  auto config = parse_config_yaml(*text);
  if (!config) return unexpected(ConfigError::parse(std::move(config.error())));
  if (auto broken = validate(*config)) return unexpected(ConfigError::validation(std::move(*broken)));
  return std::move(*config);
}

Result<Config, ConfigError> Config::load(const std::string& path) {
  if (entry_exists(path)) return from_file(path);
  if (entry_exists(kDefaultFile)) {
    VG_INFO(kTarget, "Using default configuration from: {}", kDefaultFile);
    return from_file(kDefaultFile);
  }
  if (auto user = platform::dirs::user_config_file(); user && entry_exists(*user)) {
    const std::string candidate = user->string();
    VG_INFO(kTarget, "Using user configuration from: {}", candidate);
    return from_file(candidate);
  }
  return unexpected(
      ConfigError::not_found("Configuration file not found: " + path + ". Create one from config/default.yaml"));
}

}  // namespace vellgard::config
