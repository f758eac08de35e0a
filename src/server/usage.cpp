#include "server/usage.hpp"

#include "platform/json/reader.hpp"

namespace vellgard::server {

namespace json = platform::json;

namespace {

// The reader holds integer text of 0..2^64-1 as u64; negative integers are
// i64 and everything with a fraction or exponent f64, neither of which
// counts.
std::optional<std::uint64_t> count_at(const json::Object* usage, std::string_view key) {
  if (usage == nullptr) return std::nullopt;
  const json::Value* v = usage->find(key);
  if (v == nullptr) return std::nullopt;
  const auto* n = v->get_if<std::uint64_t>();
  if (n == nullptr) return std::nullopt;
  return *n;
}

const json::Object* usage_of(const json::Value& doc) {
  if (const auto* top = doc.get_if<json::Object>()) {
    if (const json::Value* u = top->find("usage")) return u->get_if<json::Object>();
  }
  return nullptr;
}

}  // namespace

std::optional<std::pair<std::uint64_t, std::uint64_t>> usage_counts(std::string_view body) {
  auto doc = json::parse(body);
  if (!doc) return std::nullopt;
  const json::Object* usage = usage_of(*doc);
  return std::pair{count_at(usage, "prompt_tokens").value_or(0), count_at(usage, "completion_tokens").value_or(0)};
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> stream_usage(std::string_view payload) {
  // Without "usage" spelled out or a backslash-u escape that could spell
  // it, the payload has no usage key: most events need no parsing.
  if (payload.find("usage") == std::string_view::npos && payload.find("\\u") == std::string_view::npos) {
    return std::nullopt;
  }
  auto doc = json::parse(payload);
  if (!doc) return std::nullopt;
  const json::Object* usage = usage_of(*doc);
  auto prompt = count_at(usage, "prompt_tokens");
  auto completion = count_at(usage, "completion_tokens");
  if (!prompt || !completion || (*prompt == 0 && *completion == 0)) return std::nullopt;
  return std::pair{*prompt, *completion};
}

}  // namespace vellgard::server
