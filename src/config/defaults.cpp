/*
 * Supplies the per-key defaults that the member initializers in config.hpp call, each returning a
 * fresh value. It also defines the one section default that differs from them.
 */
#include "config/config.hpp"

namespace vellgard::config {

std::string default_bind() { return "127.0.0.1:8080"; }
std::string default_upstream_url() { return "https://api.openai.com/v1"; }
std::string default_endpoint() { return "http://127.0.0.1:8081/v1/chat/completions"; }
std::string default_model() { return "qwen2-vl-7b-instruct-q4_k_m"; }
std::vector<std::string> default_fast_local_intents() { return {"SHELL", "META"}; }
std::string default_ocr_engine() { return "tesseract"; }
std::vector<std::string> default_allowed_extensions() {
  return {".png", ".jpg", ".jpeg", ".gif", ".webp", ".bmp"};
}
std::vector<std::string> default_ignored_directories() {
  return {"assets", "icons", "images", "img", "static", "public"};
}
std::vector<std::string> default_allowed_commands() {
  return {"ls", "find", "grep", "wc", "cat", "head", "tail", "git", "dotnet", "cargo", "npm"};
}
std::string default_cache_dir() { return ".cache/vellgard"; }
std::string default_log_level() { return "info"; }
std::string default_log_format() { return "pretty"; }

// Starts from the per-key defaults and changes only require_confirmation_for. Config::built_in()
// therefore gets {"rm"}, while a ToolExecutionConfig built directly keeps the list empty.
ToolExecutionConfig ToolExecutionConfig::section_default() {
  ToolExecutionConfig c;
  c.require_confirmation_for = {"rm"};
  return c;
}

}  // namespace vellgard::config
