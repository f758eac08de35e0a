#pragma once
// The chat-completions wire types as the proxy holds them in memory. Fields
// are in declaration order, which is also the order of the array form of
// reading and the order of writing. Optional fields are std::optional:
// absent is distinct from every value.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/json/error.hpp"
#include "platform/json/value.hpp"
#include "platform/result.hpp"

namespace vellgard::types {

enum class Role { System, User, Assistant, Tool };

struct ImageUrl {
  std::string url;
  std::optional<std::string> detail;
  bool operator==(const ImageUrl&) const = default;
};

// Told apart on the wire by the "type" key: "text" or "image_url".
struct ContentPart {
  struct Text {
    std::string text;
    bool operator==(const Text&) const = default;
  };
  struct ImageUrl {
    types::ImageUrl image_url;
    bool operator==(const ImageUrl&) const = default;
  };
  std::variant<Text, ImageUrl> value;
  bool operator==(const ContentPart&) const = default;
};

// A JSON string, or a JSON array of parts.
struct MessageContent {
  std::variant<std::string, std::vector<ContentPart>> value;

  bool is_plain_text() const { return value.index() == 0; }
  bool operator==(const MessageContent&) const = default;

  // The plain string, or the texts of the text parts joined by a line feed
  // (image parts give nothing, not even a separator).
  std::string text() const;
  // The byte length of text(), without building it.
  std::size_t text_size() const;
  // Exact, case-sensitive substring test on text().
  bool contains(std::string_view needle) const;
  // A copy with every text lower-cased (full Unicode mapping); image parts
  // are copied unchanged.
  MessageContent to_lower() const;
  // The display form: appends exactly text().
  void write_text(std::string& out) const;
};

struct ToolCallFunction {
  std::string name;
  std::string arguments;  // JSON text inside a JSON string; never parsed
  bool operator==(const ToolCallFunction&) const = default;

  // Reads one whole document holding this record (optional whitespace
  // around it), by the reading rules of the request; no path.
  static Result<ToolCallFunction, platform::json::Error> from_json(std::string_view body);
};

struct ToolCall {
  std::string id;
  std::string type;
  ToolCallFunction function;
  bool operator==(const ToolCall&) const = default;

  // Reads one whole document holding this record (optional whitespace
  // around it), by the reading rules of the request; no path.
  static Result<ToolCall, platform::json::Error> from_json(std::string_view body);
};

struct ChatMessage {
  Role role = Role::User;
  MessageContent content;
  std::optional<std::string> name;
  std::optional<std::string> tool_call_id;
  std::optional<std::vector<ToolCall>> tool_calls;
  bool operator==(const ChatMessage&) const = default;

  // Reads one whole document holding this record (optional whitespace
  // around it), by the reading rules of the request; no path.
  static Result<ChatMessage, platform::json::Error> from_json(std::string_view body);
};

struct ToolFunction {
  std::string name;
  std::string description;
  platform::json::Value parameters;  // any JSON value, null included
  bool operator==(const ToolFunction&) const = default;
};

struct Tool {
  std::string type;
  ToolFunction function;
  bool operator==(const Tool&) const = default;
};

struct ToolChoiceFunction {
  std::string name;
  bool operator==(const ToolChoiceFunction&) const = default;
};

struct ToolChoiceObject {
  std::string type;
  ToolChoiceFunction function;
  bool operator==(const ToolChoiceObject&) const = default;
};

// A JSON string (a mode such as "auto"), or an object.
struct ToolChoice {
  std::variant<std::string, ToolChoiceObject> value;
  bool operator==(const ToolChoice&) const = default;
};

struct StreamOptions {
  bool include_usage = false;
  bool operator==(const StreamOptions&) const = default;
};

struct ChatCompletionRequest {
  std::string model;
  std::vector<ChatMessage> messages;
  std::optional<float> temperature;
  std::optional<float> top_p;
  std::optional<std::uint32_t> max_tokens;
  std::optional<bool> stream;
  std::optional<StreamOptions> stream_options;
  std::optional<std::vector<Tool>> tools;
  std::optional<ToolChoice> tool_choice;
  std::optional<std::vector<std::string>> stop;
  bool operator==(const ChatCompletionRequest&) const = default;

  // Reads one request from a request body, with path tracking. Whatever
  // follows the end of the value is not examined.
  static Result<ChatCompletionRequest, platform::json::Error> deserialize(std::string_view body);
  // Appends the compact canonical JSON form. Never fails.
  void serialize(std::string& out) const;
};

// Reply records: read only, never written.
struct Usage {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  std::uint32_t total_tokens = 0;
  bool operator==(const Usage&) const = default;

  // Reads one whole document holding this record (optional whitespace
  // around it), by the reading rules of the request; no path.
  static Result<Usage, platform::json::Error> from_json(std::string_view body);
};

struct ChatCompletionChoice {
  std::uint32_t index = 0;
  ChatMessage message;
  std::string finish_reason;
  bool operator==(const ChatCompletionChoice&) const = default;

  // Reads one whole document holding this record (optional whitespace
  // around it), by the reading rules of the request; no path.
  static Result<ChatCompletionChoice, platform::json::Error> from_json(std::string_view body);
};

struct ChatCompletionResponse {
  std::string id;
  std::string object;
  std::uint64_t created = 0;
  std::string model;
  std::vector<ChatCompletionChoice> choices;
  Usage usage;
  bool operator==(const ChatCompletionResponse&) const = default;

  // Strict reading of a whole reply body: exactly one JSON value, optionally
  // surrounded by whitespace. The failure carries no path.
  static Result<ChatCompletionResponse, platform::json::Error> from_json(std::string_view body);
};

}  // namespace vellgard::types
