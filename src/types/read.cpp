// Reading the chat-completions wire types.
//
// Every record is read the same way: an object whose keys are matched
// exactly (unknown keys are skipped with their value, a known key given twice
// fails as soon as the second one has been read, a required key that never
// came fails once the object has ended), or an array of the field values in
// declaration order. For optional fields null means absent.
//
// MessageContent and ToolChoice carry no tag: the value is first checked
// whole (any well-formed JSON, within the nesting limit), then read as its
// second alternative when it is not a string; every failure of that second
// reading becomes the single "did not match any variant" failure with the
// path of the value.
#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "platform/json/reader.hpp"
#include "types/chat.hpp"

namespace vellgard::types {
namespace {

namespace json = platform::json;
using json::Number;
using json::Reader;
using json::SyntaxCode;

// Type names that end up in failure messages, such as "invalid type: ..., expected u32".
constexpr std::string_view kU32 = "u32";
constexpr std::string_view kU64 = "u64";
constexpr std::string_view kF32 = "f32";

// The fixed description of one record kind: its keys in declaration order, which is also the
// element order of the array form. The required mask has one bit per key, so a record can have at
// most 32 keys.
struct RecordShape {
  std::string_view expected;  // "struct ChatMessage"
  const std::string_view* keys;
  std::size_t count;
  std::uint32_t required;  // bit i: keys[i] is required
};

// Keeps only a pointer into `keys`, so the array must outlive the shape; every shape here refers
// to a namespace-scope constexpr array.
template <std::size_t N>
constexpr RecordShape shape(std::string_view expected, const std::array<std::string_view, N>& keys, std::uint32_t required) {
  return RecordShape{expected, keys.data(), N, required};
}

// The keys of a record differ in length or first byte almost always, so
// those are compared before the bytes.
int find_key(const RecordShape& s, std::string_view key) {
  // No record key is empty, so an empty key is reported as unknown and its value is skipped.
  if (key.empty()) return -1;
  for (std::size_t i = 0; i < s.count; ++i) {
    const std::string_view k = s.keys[i];
    if (k.size() == key.size() && k[0] == key[0] && std::memcmp(k.data(), key.data(), k.size()) == 0) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// Reads a record at the reader's position; `field(i)` reads the value of
// field i where the reader stands.
template <class Field>
bool read_record(Reader& r, const RecordShape& s, Field&& field) {
  // Object form: each known key is read once through `field`, unknown keys are skipped, and
  // required keys are checked only after the closing brace. Array form: exactly `count` elements,
  // one per field in order, optional ones included (null for absent).
  const int c = r.peek();
  if (c == '{') {
    if (!r.enter()) return false;
    // Bit i is set once key i has been read.
    std::uint32_t seen = 0;
    bool first = true;
    for (;;) {
      std::string_view key;
      bool has = false;
      // Sets `has` to false once the object closes; `first` tells it whether a comma must come
      // before the key.
      if (!r.next_key(first, key, has)) return false;
      if (!has) break;
      const int idx = find_key(s, key);
      if (idx >= 0) {
        const std::uint32_t bit = std::uint32_t{1} << idx;
        // The repeat is caught as soon as its key has been read, before its colon and value.
        if ((seen & bit) != 0) return r.fail_data(fmt::format("duplicate field `{}`", s.keys[idx]));
        seen |= bit;
      }
      if (!r.colon()) return false;
      // The key is on the path while the value is read, so a failure inside the value is reported
      // under this key.
      r.push_key(key);
      if (!(idx >= 0 ? field(static_cast<std::size_t>(idx)) : r.skip_value())) return false;
      r.pop_path();
    }
    // The lowest-numbered missing key is named. For a ChatMessage with only "role", required 0b11
    // and seen 0b01 leave missing 0b10, and __builtin_ctz gives 1: "missing field `content`".
    if (const std::uint32_t missing = s.required & ~seen; missing != 0) {
      return r.fail_data(fmt::format("missing field `{}`", s.keys[__builtin_ctz(missing)]));
    }
    r.end_object();
    r.leave();
    return true;
  }
  if (c == '[') {
    if (!r.enter()) return false;
    bool first = true;
    // Fewer elements fail with the count reached: for Tool, ["function"] reads the type and then
    // gives "invalid length 1, expected struct Tool with 2 elements".
    for (std::size_t i = 0; i < s.count; ++i) {
      bool has = false;
      if (!r.next_element(first, has)) return false;
      if (!has) {
        return r.fail_data(fmt::format("invalid length {}, expected {} with {} element{}", i, s.expected, s.count,
                                       s.count == 1 ? "" : "s"));
      }
      r.push_index(i);
      if (!field(i)) return false;
      r.pop_path();
    }
    if (!r.close_array()) return false;
    r.leave();
    return true;
  }
  // A negative peek means the input has ended.
  if (c < 0) return r.fail(SyntaxCode::EofValue);
  return r.fail_invalid_type(s.expected);
}

// ---- scalars -----------------------------------------------------------------

bool read_text(Reader& r, std::string& out) {
  const int c = r.peek();
  if (c == '"') return r.read_string(out);
  if (c < 0) return r.fail(SyntaxCode::EofValue);
  return r.fail_invalid_type("a string");
}

bool read_bool(Reader& r, bool& out) {
  const int c = r.peek();
  // The first letter already chooses the value; bump steps over it and read_ident checks the rest,
  // so "tru" or "fals" fail there.
  if (c == 't' || c == 'f') {
    r.bump();
    out = c == 't';
    return r.read_ident(c == 't' ? "rue" : "alse");
  }
  if (c < 0) return r.fail(SyntaxCode::EofValue);
  return r.fail_invalid_type("a boolean");
}

// A JSON number begins with a minus sign or a digit.
bool is_number_start(int c) { return c == '-' || (c >= '0' && c <= '9'); }

// An unsigned integer field takes only integer text within its range.
template <class U>
bool read_unsigned(Reader& r, U& out, std::string_view type_name) {
  const int c = r.peek();
  // Only integer text passes: 4294967296 for a u32 field fails as an invalid value, -1 (I64)
  // likewise, and 12.0 or 1e2 (F64) as an invalid type.
  if (is_number_start(c)) {
    Number n;
    if (!r.read_number(n)) return false;
    switch (n.kind) {
      case Number::Kind::U64:
        if (n.u > std::numeric_limits<U>::max()) {
          return r.fail_data(fmt::format("invalid value: {}, expected {}", json::describe(n), type_name));
        }
        out = static_cast<U>(n.u);
        return true;
      case Number::Kind::I64:
        return r.fail_data(fmt::format("invalid value: {}, expected {}", json::describe(n), type_name));
      case Number::Kind::F64:
        return r.fail_data(fmt::format("invalid type: {}, expected {}", json::describe(n), type_name));
    }
  }
  if (c < 0) return r.fail(SyntaxCode::EofValue);
  return r.fail_invalid_type(type_name);
}

bool read_f32(Reader& r, float& out) {
  const int c = r.peek();
  if (is_number_start(c)) {
    Number n;
    // Unlike the unsigned fields, any number is accepted here, negative or fractional; the
    // conversion to float is json::to_f32's.
    if (!r.read_number_text(n)) return false;
    out = json::to_f32(n);
    return true;
  }
  if (c < 0) return r.fail(SyntaxCode::EofValue);
  return r.fail_invalid_type(kF32);
}

template <class T, class Read>
bool read_optional(Reader& r, std::optional<T>& out, Read&& read) {
  bool was_null = false;
  // null leaves the field absent; otherwise a value is constructed in place and read, so a failed
  // read leaves it engaged, but the whole read fails with it.
  if (!r.read_null_if_present(was_null)) return false;
  if (was_null) {
    out.reset();
    return true;
  }
  return read(r, out.emplace());
}

constexpr std::size_t kListReserve = 8;

template <class T, class Read>
bool read_list(Reader& r, std::vector<T>& out, Read&& read) {
  const int c = r.peek();
  if (c != '[') {
    if (c < 0) return r.fail(SyntaxCode::EofValue);
    return r.fail_invalid_type("a sequence");
  }
  if (!r.enter()) return false;
  // Lists in requests are short; a first block of a few elements saves the
  // smallest growth steps, each of which moves every element read so far.
  if (out.capacity() < kListReserve) out.reserve(kListReserve);
  bool first = true;
  for (std::size_t i = 0;; ++i) {
    bool has = false;
    if (!r.next_element(first, has)) return false;
    if (!has) break;
    r.push_index(i);
    // Each element is default-constructed in the list and then read in place; on failure the
    // partial element stays, but the failure ends the whole read.
    if (!read(r, out.emplace_back())) return false;
    r.pop_path();
  }
  r.end_array();
  r.leave();
  return true;
}

// ---- Role --------------------------------------------------------------------

bool role_from_name(Reader& r, std::string_view name, Role& out) {
  if (name == "system") {
    out = Role::System;
  } else if (name == "user") {
    out = Role::User;
  } else if (name == "assistant") {
    out = Role::Assistant;
  } else if (name == "tool") {
    out = Role::Tool;
  } else {
    return r.fail_data(
        fmt::format("unknown variant `{}`, expected one of `system`, `user`, `assistant`, `tool`", name));
  }
  return true;
}

// A role is its name as a string, or an object with the name as its only
// key and null as its value.
bool read_role(Reader& r, Role& out) {
  int c = r.peek();
  if (c == '"') {
    std::string_view name;
    return r.read_string_view(name) && role_from_name(r, name, out);
  }
  // Any other value, a number for instance, fails as a syntax error rather than as a wrong type.
  if (c != '{') return r.fail(c < 0 ? SyntaxCode::EofValue : SyntaxCode::ExpectedValue);
  if (!r.enter()) return false;
  c = r.peek();
  if (c != '"') {
    if (c < 0) return r.fail(SyntaxCode::EofValue);
    return r.fail_invalid_type("variant identifier");
  }
  std::string_view name;
  // An unknown role name fails before the colon is looked for.
  if (!r.read_string_view(name) || !role_from_name(r, name, out)) return false;
  if (!r.colon()) return false;
  c = r.peek();
  if (c == 'n') {
    r.bump();
    if (!r.read_ident("ull")) return false;
  } else if (c < 0) {
    return r.fail(SyntaxCode::EofValue);
  } else {
    return r.fail_invalid_type("unit");
  }
  c = r.peek();
  // The object holds exactly one key: a second one, as in {"user":null,"x":1}, fails at its comma.
  if (c != '}') return c < 0 ? r.fail(SyntaxCode::EofObject) : r.fail_here(SyntaxCode::ExpectedValue);
  r.end_object();
  r.leave();
  return true;
}

// ---- records -----------------------------------------------------------------

constexpr std::array<std::string_view, 2> kImageUrlKeys{"url", "detail"};
// Bit 0: only "url" is required; "detail" may be absent or null.
constexpr RecordShape kImageUrl = shape("struct ImageUrl", kImageUrlKeys, 0b1);

bool read_image_url(Reader& r, ImageUrl& out) {
  return read_record(r, kImageUrl, [&](std::size_t i) {
    if (i == 0) return read_text(r, out.url);
    return read_optional(r, out.detail, read_text);
  });
}

constexpr std::array<std::string_view, 2> kToolCallFunctionKeys{"name", "arguments"};
// Both fields are required; "arguments" stays a string and is never parsed as JSON.
constexpr RecordShape kToolCallFunction = shape("struct ToolCallFunction", kToolCallFunctionKeys, 0b11);

bool read_tool_call_function(Reader& r, ToolCallFunction& out) {
  return read_record(r, kToolCallFunction, [&](std::size_t i) {
    return read_text(r, i == 0 ? out.name : out.arguments);
  });
}

constexpr std::array<std::string_view, 3> kToolCallKeys{"id", "type", "function"};
// All three keys of a tool call are required.
constexpr RecordShape kToolCall = shape("struct ToolCall", kToolCallKeys, 0b111);

bool read_tool_call(Reader& r, ToolCall& out) {
  return read_record(r, kToolCall, [&](std::size_t i) {
    switch (i) {
      case 0: return read_text(r, out.id);
      case 1: return read_text(r, out.type);
      default: return read_tool_call_function(r, out.function);
    }
  });
}

constexpr std::array<std::string_view, 3> kToolFunctionKeys{"name", "description", "parameters"};
constexpr RecordShape kToolFunction = shape("struct ToolFunction", kToolFunctionKeys, 0b111);

bool read_tool_function(Reader& r, ToolFunction& out) {
  return read_record(r, kToolFunction, [&](std::size_t i) {
    switch (i) {
      case 0: return read_text(r, out.name);
      case 1: return read_text(r, out.description);
      // "parameters" takes any JSON value whole; it is required, and null counts as given and is
      // kept as a value, not as absence.
      default: return r.read_value(out.parameters);
    }
  });
}

constexpr std::array<std::string_view, 2> kToolKeys{"type", "function"};
constexpr RecordShape kTool = shape("struct Tool", kToolKeys, 0b11);

bool read_tool(Reader& r, Tool& out) {
  return read_record(r, kTool, [&](std::size_t i) {
    if (i == 0) return read_text(r, out.type);
    return read_tool_function(r, out.function);
  });
}

constexpr std::array<std::string_view, 1> kToolChoiceFunctionKeys{"name"};
constexpr RecordShape kToolChoiceFunction = shape("struct ToolChoiceFunction", kToolChoiceFunctionKeys, 0b1);

constexpr std::array<std::string_view, 2> kToolChoiceObjectKeys{"type", "function"};
constexpr RecordShape kToolChoiceObject = shape("struct ToolChoiceObject", kToolChoiceObjectKeys, 0b11);

bool read_tool_choice_object(Reader& r, ToolChoiceObject& out) {
  return read_record(r, kToolChoiceObject, [&](std::size_t i) {
    if (i == 0) return read_text(r, out.type);
    // ToolChoiceFunction has only "name", so the field index can only be 0 and is ignored.
    return read_record(r, kToolChoiceFunction, [&](std::size_t) { return read_text(r, out.function.name); });
  });
}

constexpr std::array<std::string_view, 1> kStreamOptionsKeys{"include_usage"};
// include_usage is required whenever stream_options is given as an object or array.
constexpr RecordShape kStreamOptions = shape("struct StreamOptions", kStreamOptionsKeys, 0b1);

bool read_stream_options(Reader& r, StreamOptions& out) {
  return read_record(r, kStreamOptions, [&](std::size_t) { return read_bool(r, out.include_usage); });
}

// ---- ContentPart -----------------------------------------------------------------
// Read only as the second alternative of MessageContent, after the whole
// value has been checked, so any failure here is replaced by the untagged
// failure; the texts only need to be sound.

constexpr std::string_view kPartTags = "`text` or `image_url`";

// The tag: "text" or "image_url", or their positions 0 and 1.
bool read_part_tag(Reader& r, int& tag) {
  // The array form usually gives the tag as a position, the object form by name; both map to 0 for
  // text and 1 for image_url, the alternative order of ContentPart::value.
  const int c = r.peek();
  if (c == '"') {
    std::string_view s;
    if (!r.read_string_view(s)) return false;
    if (s == "text") {
      tag = 0;
    } else if (s == "image_url") {
      tag = 1;
    } else {
      return r.fail_data(fmt::format("unknown variant `{}`, expected {}", s, kPartTags));
    }
    return true;
  }
  if (is_number_start(c)) {
    Number n;
    if (!r.read_number(n)) return false;
    // Only 0 and 1 pass; 2, -1 and 0.5 fail with the same message.
    if (n.kind == Number::Kind::U64 && n.u < 2) {
      tag = static_cast<int>(n.u);
      return true;
    }
    return r.fail_data(fmt::format("invalid value: {}, expected variant index 0 <= i < 2", json::describe(n)));
  }
  return r.fail_invalid_type("variant identifier");
}

bool read_part_field(Reader& r, int tag, ContentPart& out) {
  if (tag == 0) return read_text(r, out.value.emplace<ContentPart::Text>().text);
  return read_image_url(r, out.value.emplace<ContentPart::ImageUrl>().image_url);
}

bool read_content_part(Reader& r, ContentPart& out) {
  const int c = r.peek();
  // ["text", "hi"] reads a Text part, and ["image_url", {"url": "..."}] an ImageUrl part.
  if (c == '[') {
    // The tag first, then the variant's one field.
    if (!r.enter()) return false;
    bool first = true;
    bool has = false;
    int tag = 0;
    if (!r.next_element(first, has)) return false;
    if (!has) return r.fail_data("invalid length 0, expected internally tagged enum ContentPart");
    if (!read_part_tag(r, tag)) return false;
    if (!r.next_element(first, has)) return false;
    if (!has) {
      return r.fail_data(fmt::format("invalid length 0, expected struct variant {} with 1 element",
                                     tag == 0 ? "ContentPart::Text" : "ContentPart::ImageUrl"));
    }
    if (!read_part_field(r, tag, out)) return false;
    if (!r.close_array()) return false;
    r.leave();
    return true;
  }
  if (c != '{') return r.fail_invalid_type("internally tagged enum ContentPart");

  // The tag may stand anywhere among the keys: note where the two possible
  // fields are, then read the one the tag selects.
  if (!r.enter()) return false;
  bool first = true;
  // -1 until a "type" key has been read.
  int tag = -1;
  bool have_text = false, text_twice = false, have_image = false, image_twice = false;
  // Where the values of "text" and "image_url" start, for reading the selected one once the tag is
  // known.
  Reader::Checkpoint text_at{}, image_at{};
  for (;;) {
    std::string_view key;
    bool has = false;
    if (!r.next_key(first, key, has)) return false;
    if (!has) break;
    if (!r.colon()) return false;
    if (key == "type") {
      if (tag >= 0) return r.fail_data("duplicate field `type`");
      if (!read_part_tag(r, tag)) return false;
      continue;
    }
    if (key == "text") {
      // peek comes before the checkpoint so that the checkpoint is taken with the reader standing
      // on the value.
      r.peek();
      // A repeat of either key is only recorded; it fails below only when the tag selects that
      // key, so {"type":"text","text":"a","image_url":1,"image_url":2} reads the part "a".
      text_twice = text_twice || have_text;
      if (!have_text) text_at = r.checkpoint();
      have_text = true;
    } else if (key == "image_url") {
      r.peek();
      image_twice = image_twice || have_image;
      if (!have_image) image_at = r.checkpoint();
      have_image = true;
    }
    // The selected value is skipped too and read later from its checkpoint; other keys are skipped
    // for good.
    if (!r.skip_value()) return false;
  }
  r.end_object();
  r.leave();
  // Checked once the object is closed, in this order: no tag, then the selected key repeated, then
  // the selected key absent.
  if (tag < 0) return r.fail_data("missing field `type`");
  // The position past the object, returned to after the out-of-order read so the list goes on
  // after this part.
  const Reader::Checkpoint after = r.checkpoint();
  const bool present = tag == 0 ? have_text : have_image;
  const bool twice = tag == 0 ? text_twice : image_twice;
  const std::string_view name = tag == 0 ? "text" : "image_url";
  if (twice) return r.fail_data(fmt::format("duplicate field `{}`", name));
  if (!present) return r.fail_data(fmt::format("missing field `{}`", name));
  // Back to the selected value's start, where read_part_field reads it in place.
  r.restore(tag == 0 ? text_at : image_at);
  if (!read_part_field(r, tag, out)) return false;
  r.restore(after);
  return true;
}

// ---- untagged alternatives -----------------------------------------------------------

// Checks the value whole, then reads it with `second`; a failure of `second`
// becomes the untagged failure at the value's path.
template <class Second>
bool read_untagged_second(Reader& r, std::string_view enum_name, Second&& second) {
  // A malformed value fails with check_value's own error; only a well-formed value that `second`
  // rejects gets the untagged message, raised with the reader back at the value's end.
  const Reader::Checkpoint start = r.checkpoint();
  if (!r.check_value()) return false;
  const Reader::Checkpoint end = r.checkpoint();
  r.restore(start);
  // Success also leaves the reader at the value's end, the point check_value reached.
  if (second()) {
    r.restore(end);
    return true;
  }
  r.restore(end);
  return r.fail_data(fmt::format("data did not match any variant of untagged enum {}", enum_name));
}

bool read_content(Reader& r, MessageContent& out) {
  // A string is the first alternative and is read directly, with no separate check.
  if (r.peek() == '"') return r.read_string(out.value.emplace<std::string>());
  return read_untagged_second(r, "MessageContent", [&] {
    // emplace drops whatever alternative was held before.
    auto& parts = out.value.emplace<std::vector<ContentPart>>();
    return read_list(r, parts, read_content_part);
  });
}

bool read_tool_choice(Reader& r, ToolChoice& out) {
  // Same shape as read_content: a string mode, or else the object form, checked whole first.
  if (r.peek() == '"') return r.read_string(out.value.emplace<std::string>());
  return read_untagged_second(r, "ToolChoice", [&] {
    return read_tool_choice_object(r, out.value.emplace<ToolChoiceObject>());
  });
}

// ---- messages and requests ---------------------------------------------------------

constexpr std::array<std::string_view, 5> kChatMessageKeys{"role", "content", "name", "tool_call_id", "tool_calls"};
// Only "role" and "content" are required; the other three may be absent or null.
constexpr RecordShape kChatMessage = shape("struct ChatMessage", kChatMessageKeys, 0b11);

bool read_tool_calls(Reader& r, std::vector<ToolCall>& out) { return read_list(r, out, read_tool_call); }

bool read_chat_message(Reader& r, ChatMessage& out) {
  return read_record(r, kChatMessage, [&](std::size_t i) {
    switch (i) {
      case 0: return read_role(r, out.role);
      case 1: return read_content(r, out.content);
      case 2: return read_optional(r, out.name, read_text);
      case 3: return read_optional(r, out.tool_call_id, read_text);
      default: return read_optional(r, out.tool_calls, read_tool_calls);
    }
  });
}

constexpr std::array<std::string_view, 10> kRequestKeys{"model", "messages", "temperature", "top_p", "max_tokens",
                                                        "stream", "stream_options", "tools", "tool_choice", "stop"};
// Only "model" and "messages" are required.
constexpr RecordShape kRequest = shape("struct ChatCompletionRequest", kRequestKeys, 0b11);

bool read_request(Reader& r, ChatCompletionRequest& out) {
  return read_record(r, kRequest, [&](std::size_t i) {
    switch (i) {
      case 0: return read_text(r, out.model);
      case 1: return read_list(r, out.messages, read_chat_message);
      case 2: return read_optional(r, out.temperature, read_f32);
      case 3: return read_optional(r, out.top_p, read_f32);
      // max_tokens keeps the u32 range: 4294967295 passes, 4294967296 fails.
      case 4: return read_optional(r, out.max_tokens, [](Reader& rr, std::uint32_t& v) { return read_unsigned(rr, v, kU32); });
      case 5: return read_optional(r, out.stream, read_bool);
      case 6: return read_optional(r, out.stream_options, read_stream_options);
      case 7: return read_optional(r, out.tools, [](Reader& rr, std::vector<Tool>& v) { return read_list(rr, v, read_tool); });
      case 8: return read_optional(r, out.tool_choice, read_tool_choice);
      default:
        return read_optional(r, out.stop, [](Reader& rr, std::vector<std::string>& v) { return read_list(rr, v, read_text); });
    }
  });
}

// ---- replies ------------------------------------------------------------------------

constexpr std::array<std::string_view, 3> kUsageKeys{"prompt_tokens", "completion_tokens", "total_tokens"};
// All three counts are required, each a u32 integer; any above 4294967295 fails the whole reply.
constexpr RecordShape kUsage = shape("struct Usage", kUsageKeys, 0b111);

bool read_usage(Reader& r, Usage& out) {
  return read_record(r, kUsage, [&](std::size_t i) {
    // i picks the counter: 0 prompt, 1 completion, otherwise total.
    std::uint32_t& v = i == 0 ? out.prompt_tokens : i == 1 ? out.completion_tokens : out.total_tokens;
    return read_unsigned(r, v, kU32);
  });
}

constexpr std::array<std::string_view, 3> kChoiceKeys{"index", "message", "finish_reason"};
constexpr RecordShape kChoice = shape("struct ChatCompletionChoice", kChoiceKeys, 0b111);

bool read_choice(Reader& r, ChatCompletionChoice& out) {
  return read_record(r, kChoice, [&](std::size_t i) {
    switch (i) {
      case 0: return read_unsigned(r, out.index, kU32);
      case 1: return read_chat_message(r, out.message);
      default: return read_text(r, out.finish_reason);
    }
  });
}

constexpr std::array<std::string_view, 6> kResponseKeys{"id", "object", "created", "model", "choices", "usage"};
// Every key of a reply is required, "usage" included.
constexpr RecordShape kResponse = shape("struct ChatCompletionResponse", kResponseKeys, 0b111111);

bool read_response(Reader& r, ChatCompletionResponse& out) {
  return read_record(r, kResponse, [&](std::size_t i) {
    switch (i) {
      case 0: return read_text(r, out.id);
      case 1: return read_text(r, out.object);
      // created takes the whole u64 range.
      case 2: return read_unsigned(r, out.created, kU64);
      case 3: return read_text(r, out.model);
      case 4: return read_list(r, out.choices, read_choice);
      default: return read_usage(r, out.usage);
    }
  });
}

// A whole document holding one record, without path: the reply reading.
template <class T, class Read>
Result<T, json::Error> read_document(std::string_view body, Read&& read) {
  // A read that succeeds must leave only whitespace behind (peek gives -1), otherwise
  // TrailingCharacters. Both kinds of failure lose their path, so reply and record errors never
  // name a field.
  Reader r(body);
  T value;
  if (read(r, value)) {
    if (r.peek() == -1) return value;
    r.fail(SyntaxCode::TrailingCharacters);
  }
  json::Error e = r.take_error();
  e.path.clear();
  e.path_unknown_only = false;
  return unexpected(std::move(e));
}

}  // namespace

Result<ChatCompletionRequest, platform::json::Error> ChatCompletionRequest::deserialize(std::string_view body) {
  Reader r(body);
  ChatCompletionRequest req;
  // Unlike read_document, the error keeps its path, and anything after the request value is
  // ignored.
  if (!read_request(r, req)) return unexpected(r.take_error());
  return req;
}

Result<ChatCompletionResponse, platform::json::Error> ChatCompletionResponse::from_json(std::string_view body) {
  return read_document<ChatCompletionResponse>(body, read_response);
}

Result<ChatCompletionChoice, platform::json::Error> ChatCompletionChoice::from_json(std::string_view body) {
  return read_document<ChatCompletionChoice>(body, read_choice);
}

Result<Usage, platform::json::Error> Usage::from_json(std::string_view body) {
  return read_document<Usage>(body, read_usage);
}

Result<ChatMessage, platform::json::Error> ChatMessage::from_json(std::string_view body) {
  return read_document<ChatMessage>(body, read_chat_message);
}

Result<ToolCall, platform::json::Error> ToolCall::from_json(std::string_view body) {
  return read_document<ToolCall>(body, read_tool_call);
}

Result<ToolCallFunction, platform::json::Error> ToolCallFunction::from_json(std::string_view body) {
  return read_document<ToolCallFunction>(body, read_tool_call_function);
}

}  // namespace vellgard::types
