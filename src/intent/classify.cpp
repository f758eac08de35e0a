// Model-based classification: the request to the local model and the
// reading of its reply.
#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "intent/router.hpp"
#include "platform/json/reader.hpp"

namespace vellgard::intent {
namespace {

namespace json = platform::json;

constexpr std::string_view kOpeningFence = "```json";
constexpr std::string_view kClosingFence = "```";

// White_Space code points of Unicode.
bool is_unicode_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// The code point of the well-formed UTF-8 sequence s[0..len), or nothing.
std::optional<char32_t> decode(std::string_view s) {
  const auto b = [&s](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.empty()) return std::nullopt;
  if (s.size() == 1) return b(0) < 0x80 ? std::optional<char32_t>(b(0)) : std::nullopt;
  const std::size_t len = b(0) >= 0xF0 ? 4 : b(0) >= 0xE0 ? 3 : b(0) >= 0xC0 ? 2 : 0;
  if (len != s.size()) return std::nullopt;
  char32_t cp = b(0) & (0x7F >> len);
  for (std::size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xC0) != 0x80) return std::nullopt;
    cp = cp << 6 | (b(i) & 0x3F);
  }
  return cp;
}

// Only white space is looked at, and none of it takes more than three
// bytes, so a sequence that is longer or broken simply ends the trimming.
std::string_view trim_unicode_space(std::string_view s) {
  for (;;) {
    if (s.empty()) return s;
    const unsigned char lead = static_cast<unsigned char>(s.front());
    const std::size_t len = lead < 0x80 ? 1 : lead >= 0xE0 ? 3 : 2;
    const auto cp = decode(s.substr(0, std::min(len, s.size())));
    if (!cp || !is_unicode_space(*cp)) break;
    s.remove_prefix(len);
  }
  for (;;) {
    if (s.empty()) return s;
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 3 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    const auto cp = decode(s.substr(start));
    if (!cp || !is_unicode_space(*cp)) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

// The text that is read as JSON, by the first of the four rules that gives
// one: a fenced block, the outermost braces, the outermost brackets, the
// whole text trimmed.
std::string_view candidate_of(std::string_view t) {
  if (const std::size_t fence = t.find(kOpeningFence); fence != std::string_view::npos) {
    // A "[" anywhere after the fence wins over any "{".
    std::size_t open = t.find('[', fence);
    if (open == std::string_view::npos) open = t.find('{', fence);
    if (open != std::string_view::npos) {
      const std::size_t close = t.find(kClosingFence, open);
      return t.substr(open, close == std::string_view::npos ? std::string_view::npos : close - open);
    }
  }
  for (const auto& [open_char, close_char] : {std::pair{'{', '}'}, std::pair{'[', ']'}}) {
    const std::size_t open = t.find(open_char);
    const std::size_t close = t.rfind(close_char);
    if (open != std::string_view::npos && close != std::string_view::npos && close > open) {
      return t.substr(open, close - open + 1);
    }
  }
  return trim_unicode_space(t);
}

// Through a 64-bit float to the nearest 32-bit float; beyond the 32-bit
// range it is infinity of its sign. Written out rather than left to the
// cast, whose result out of range is undefined.
float to_f32(double d) {
  constexpr double kMax = std::numeric_limits<float>::max();
  // Halfway between the largest float and 2^128: from there on the nearest
  // (ties to even) is infinity.
  constexpr double kInfinityFrom = kMax + 0x1p103;
  if (std::isfinite(d) && std::fabs(d) > kMax) {
    const float big = std::fabs(d) >= kInfinityFrom ? std::numeric_limits<float>::infinity() : static_cast<float>(kMax);
    return d < 0 ? -big : big;
  }
  return static_cast<float>(d);
}

std::optional<float> number_of(const json::Value& v) {
  if (const auto* u = v.get_if<std::uint64_t>()) return to_f32(static_cast<double>(*u));
  if (const auto* i = v.get_if<std::int64_t>()) return to_f32(static_cast<double>(*i));
  if (const auto* f = v.get_if<double>()) return to_f32(*f);
  return std::nullopt;
}

const std::string* string_member(const json::Object& object, std::string_view key) {
  const json::Value* v = object.find(key);
  return v != nullptr ? v->get_if<std::string>() : nullptr;
}

}  // namespace

const std::string_view kClassifierPrompt =
    "You are an intent classifier for a code assistant.\n"
    "Classify the user's request into one of these categories:\n"
    "\n"
    "- SHELL: File operations, greps, listings, basic scripting (ls, find, grep, cat, etc.)\n"
    "- SIMPLE_CODE: One-liner fixes, syntax questions, regex help, small code changes\n"
    "- DEBUG: Error log analysis, stack trace investigation, debugging help\n"
    "- ARCHITECTURE: Design discussions, refactoring plans, new features, system design\n"
    "- EXPLORATION: \"How does this work?\", \"Find where X is defined\", understanding codebases\n"
    "- REVIEW: Code review, security audit, performance analysis\n"
    "- META: Questions about the AI itself, conversation management\n"
    "- VISION: User references an image, screenshot, or diagram\n"
    "\n"
    "Respond with a JSON object:\n"
    "{\"intent\": \"CATEGORY\", \"confidence\": 0.0-1.0, \"reasoning\": \"brief explanation\", \"sub_intent\": "
    "optional}\n"
    "\n"
    "Only output the JSON, nothing else.";

const std::string_view kClassifierSystemText =
    "You are a JSON-only response bot. Respond with valid JSON only, no markdown.";

std::string classification_request_text(std::string_view user_text) {
  return fmt::format("{}\n\nUser request:\n{}", kClassifierPrompt, user_text);
}

boost::asio::awaitable<Result<IntentClassification, AppError>> IntentRouter::classify(
    std::span<const types::ChatMessage> messages) const {
  const types::ChatMessage* latest = nullptr;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->role == types::Role::User) {
      latest = &*it;
      break;
    }
  }
  const auto is_empty = [](const types::MessageContent& c) {
    if (const auto* s = std::get_if<std::string>(&c.value)) return s->empty();
    return std::get<std::vector<types::ContentPart>>(c.value).empty();
  };
  if (latest == nullptr || is_empty(latest->content)) {
    co_return IntentClassification{Intent::Unknown, 0.0f, "No user message found", std::nullopt};
  }

  std::vector<types::ChatMessage> request;
  request.push_back(types::ChatMessage{types::Role::User,
                                       types::MessageContent{classification_request_text(latest->content.text())},
                                       std::nullopt, std::nullopt, std::nullopt});
  std::optional<std::string> system(kClassifierSystemText);
  std::optional<std::vector<types::Tool>> no_tools;
  auto reply = co_await client_.chat(std::move(request), std::move(system), std::move(no_tools));
  if (!reply) co_return unexpected(std::move(reply.error()));
  co_return parse_classification(llm::reply_text(*reply));
}

Result<IntentClassification, AppError> IntentRouter::parse_classification(std::string_view reply) {
  auto value = json::parse(candidate_of(reply));
  if (!value) {
    return unexpected(
        AppError::intent(fmt::format("Failed to parse intent classification: {}", value.error().display())));
  }
  IntentClassification out{Intent::Unknown, 0.0f, "No reasoning provided", std::nullopt};
  const auto* object = value->get_if<json::Object>();
  if (object == nullptr) return out;
  if (const std::string* s = string_member(*object, "intent")) out.intent = Intent::from_name(*s);
  if (const json::Value* c = object->find("confidence")) out.confidence = number_of(*c).value_or(0.0f);
  if (const std::string* s = string_member(*object, "reasoning")) out.reasoning = *s;
  if (const std::string* s = string_member(*object, "sub_intent")) out.sub_intent = *s;
  return out;
}

}  // namespace vellgard::intent
