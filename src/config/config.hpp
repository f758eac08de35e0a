#pragma once
// The whole configuration: eight section records, each field named after its
// YAML key with underscores for hyphens. Default member values are the
// per-key defaults; `section_default()` gives the section default (they
// differ only for ToolExecutionConfig::require_confirmation_for).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.hpp"

namespace vellgard::config {

std::string default_bind();
std::string default_upstream_url();
std::string default_endpoint();
std::string default_model();
std::vector<std::string> default_fast_local_intents();
std::string default_ocr_engine();
std::vector<std::string> default_allowed_extensions();
std::vector<std::string> default_ignored_directories();
std::vector<std::string> default_allowed_commands();
std::string default_cache_dir();
std::string default_log_level();
std::string default_log_format();

struct ServerConfig {
  std::string bind = default_bind();
  std::string upstream_url = default_upstream_url();
  std::uint64_t upstream_timeout_secs = 120;
  bool sanitize_tools = false;
  static ServerConfig section_default() { return {}; }
  bool operator==(const ServerConfig&) const = default;
};

struct LlmConfig {
  std::string endpoint = default_endpoint();
  std::string model = default_model();
  std::uint64_t max_context = 8192;  // pointer-sized in messages
  float temperature = 0.1f;
  float top_p = 0.9f;
  std::uint32_t top_k = 40;
  float repeat_penalty = 1.1f;
  std::uint64_t timeout_secs = 30;
  static LlmConfig section_default() { return {}; }
  bool operator==(const LlmConfig&) const = default;
};

struct RoutingConfig {
  std::vector<std::string> local_only_intents;
  std::vector<std::string> remote_only_intents;
  std::vector<std::string> fast_local_intents = default_fast_local_intents();
  float confidence_threshold = 0.8f;
  bool uncertain_fallback_to_remote = true;
  static RoutingConfig section_default() { return {}; }
  bool operator==(const RoutingConfig&) const = default;
};

struct TextCompressionConfig {
  std::uint64_t max_files_in_listing = 20;  // pointer-sized in messages
  std::uint64_t max_lines_per_file = 50;    // pointer-sized in messages
  std::uint64_t max_diff_hunks = 10;        // pointer-sized in messages
  bool include_file_sizes = true;
  bool include_timestamps = false;
  static TextCompressionConfig section_default() { return {}; }
  bool operator==(const TextCompressionConfig&) const = default;
};

struct ImagePipelineConfig {
  bool enabled = true;
  std::uint32_t max_dimension = 1024;
  std::uint8_t jpeg_quality = 75;
  bool strip_metadata = true;
  std::string ocr_engine = default_ocr_engine();
  float ocr_fallback_threshold = 0.3f;
  std::uint32_t vision_caption_max_tokens = 128;
  bool drop_decorative = true;
  std::vector<std::string> allowed_extensions = default_allowed_extensions();
  std::vector<std::string> ignored_directories = default_ignored_directories();
  static ImagePipelineConfig section_default() { return {}; }
  bool operator==(const ImagePipelineConfig&) const = default;
};

struct ToolExecutionConfig {
  bool enabled = true;
  std::vector<std::string> allowed_commands = default_allowed_commands();
  std::uint64_t command_timeout_sec = 30;
  std::uint64_t max_output_bytes = 65536;  // pointer-sized in messages
  std::vector<std::string> require_confirmation_for;  // per-key default: empty
  // The section default differs: require_confirmation_for holds "rm".
  static ToolExecutionConfig section_default();
  bool operator==(const ToolExecutionConfig&) const = default;
};

struct CacheConfig {
  bool enabled = true;
  std::uint64_t ttl_minutes = 60;
  float similarity_threshold = 0.92f;
  bool image_hash_cache = true;
  std::string cache_dir = default_cache_dir();
  static CacheConfig section_default() { return {}; }
  bool operator==(const CacheConfig&) const = default;
};

struct LoggingConfig {
  std::string level = default_log_level();
  std::string format = default_log_format();
  std::optional<std::string> file;
  bool include_request_id = true;
  static LoggingConfig section_default() { return {}; }
  bool operator==(const LoggingConfig&) const = default;
};

class ConfigError;

struct Config {
  ServerConfig server = ServerConfig::section_default();
  LlmConfig llm = LlmConfig::section_default();
  RoutingConfig routing = RoutingConfig::section_default();
  TextCompressionConfig text_compression = TextCompressionConfig::section_default();
  ImagePipelineConfig image_pipeline = ImagePipelineConfig::section_default();
  ToolExecutionConfig tool_execution = ToolExecutionConfig::section_default();
  CacheConfig cache = CacheConfig::section_default();
  LoggingConfig logging = LoggingConfig::section_default();

  // The built-in configuration: every section at its section default.
  static Config built_in() { return {}; }
  bool operator==(const Config&) const = default;

  // Finds the file (the given path, then "config/default.yaml", then the
  // per-user file), reads, parses and validates it.
  static Result<Config, ConfigError> load(const std::string& path);
  // Reads, parses and validates the file at path.
  static Result<Config, ConfigError> from_file(const std::string& path);
};

}  // namespace vellgard::config
