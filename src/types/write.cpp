// The canonical JSON form of a request: records as objects with their
// members in declaration order, optional members only when present.
#include <string>

#include "platform/json/writer.hpp"
#include "types/chat.hpp"

namespace vellgard::types {
namespace {

namespace json = platform::json;

// Member keys are fixed identifiers that need no escaping.
void key(std::string& out, std::string_view k) {
  // Every member after the first goes through here, because the comma comes before the key;
  // open_object writes the first member without one, so `{"model":` followed by key("messages")
  // gives `{"model":"m","messages":`.
  out.append(",\"", 2);
  out.append(k);
  out.append("\":", 2);
}

// Opens an object and writes the key of its first member.
void open_object(std::string& out, std::string_view first_key) {
  out.append("{\"", 2);
  out.append(first_key);
  out.append("\":", 2);
}

// Writes each item as a JSON string, with a comma before every item except the first; an empty
// list gives `[]`.
void write_string_list(std::string& out, const std::vector<std::string>& list) {
  out.push_back('[');
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i != 0) out.push_back(',');
    json::append_string(out, list[i]);
  }
  out.push_back(']');
}

// Uses the same comma rule as write_string_list, with the per-item writer passed in; the arrays of
// messages, parts, tools and tool calls are all written through it.
template <class T, class F>
void write_list(std::string& out, const std::vector<T>& list, F&& write_one) {
  out.push_back('[');
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i != 0) out.push_back(',');
    write_one(out, list[i]);
  }
  out.push_back(']');
}

// A Text part becomes {"type":"text","text":"hi"}. Any other part is read as ImageUrl and becomes
// {"type":"image_url","image_url":{"url":"u"}}, with "detail" added inside the inner object only
// when it is set.
void write_part(std::string& out, const ContentPart& part) {
  if (const auto* t = std::get_if<ContentPart::Text>(&part.value)) {
    out.append(R"({"type":"text","text":)");
    json::append_string(out, t->text);
  } else {
    const auto& img = std::get<ContentPart::ImageUrl>(part.value).image_url;
    out.append(R"({"type":"image_url","image_url":{"url":)");
    json::append_string(out, img.url);
    if (img.detail) {
      key(out, "detail");
      json::append_string(out, *img.detail);
    }
    // Closes the inner image_url object; the push_back after the branch closes the part itself for
    // both kinds.
    out.push_back('}');
  }
  out.push_back('}');
}

// Content held as a plain string is written as one JSON string; otherwise it is written as an
// array of parts.
void write_content(std::string& out, const MessageContent& c) {
  if (const auto* s = std::get_if<std::string>(&c.value)) {
    json::append_string(out, *s);
  } else {
    write_list(out, std::get<std::vector<ContentPart>>(c.value), write_part);
  }
}

// Produces {"id":…,"type":…,"function":{"name":…,"arguments":…}}, with arguments written as a JSON
// string; the closing "}}" ends the function object and then the call.
void write_tool_call(std::string& out, const ToolCall& call) {
  open_object(out, "id");
  json::append_string(out, call.id);
  key(out, "type");
  json::append_string(out, call.type);
  key(out, "function");
  open_object(out, "name");
  json::append_string(out, call.function.name);
  key(out, "arguments");
  json::append_string(out, call.function.arguments);
  out.append("}}", 2);
}

// The opening of a message up to its content's value, one text per role.
std::string_view message_head(Role r) {
  switch (r) {
    case Role::System: return R"({"role":"system","content":)";
    case Role::User: return R"({"role":"user","content":)";
    case Role::Assistant: return R"({"role":"assistant","content":)";
    case Role::Tool: return R"({"role":"tool","content":)";
  }
  // Reached only for a Role value outside the four cases, which is then written as "user".
  return R"({"role":"user","content":)";
}

// The head already holds the role and the "content" key, so the content must follow it directly.
// The optional members come after it in the order name, tool_call_id, tool_calls, each only when
// set.
void write_message(std::string& out, const ChatMessage& m) {
  out.append(message_head(m.role));
  write_content(out, m.content);
  if (m.name) {
    key(out, "name");
    json::append_string(out, *m.name);
  }
  if (m.tool_call_id) {
    key(out, "tool_call_id");
    json::append_string(out, *m.tool_call_id);
  }
  if (m.tool_calls) {
    key(out, "tool_calls");
    write_list(out, *m.tool_calls, write_tool_call);
  }
  out.push_back('}');
}

void write_tool(std::string& out, const Tool& t) {
  open_object(out, "type");
  json::append_string(out, t.type);
  key(out, "function");
  open_object(out, "name");
  json::append_string(out, t.function.name);
  key(out, "description");
  json::append_string(out, t.function.description);
  key(out, "parameters");
  // parameters goes through json::write, whereas every other member here goes through
  // append_string.
  json::write(out, t.function.parameters);
  out.append("}}", 2);
}

// A mode held as a string is written as a bare JSON string; an object choice becomes
// {"type":…,"function":{"name":…}}.
void write_tool_choice(std::string& out, const ToolChoice& choice) {
  if (const auto* mode = std::get_if<std::string>(&choice.value)) {
    json::append_string(out, *mode);
    return;
  }
  const auto& obj = std::get<ToolChoiceObject>(choice.value);
  open_object(out, "type");
  json::append_string(out, obj.type);
  key(out, "function");
  open_object(out, "name");
  json::append_string(out, obj.function.name);
  out.append("}}", 2);
}

// A size hint for the body, so that the buffer grows once instead of
// doubling its way up: the texts dominate, escapes add a little.
std::size_t estimated_size(const ChatCompletionRequest& r) {
  // For example, a 3-byte model and one 100-byte text message give 128+3+48+100 = 279, plus 279/16
  // = 17, so 296. Names, tool calls and stop lists are not counted.
  std::size_t n = 128 + r.model.size();
  for (const auto& m : r.messages) {
    n += 48;
    if (const auto* s = std::get_if<std::string>(&m.content.value)) {
      n += s->size();
    } else {
      for (const auto& p : std::get<std::vector<ContentPart>>(m.content.value)) {
        n += 40;
        if (const auto* t = std::get_if<ContentPart::Text>(&p.value)) {
          n += t->text.size();
        } else {
          n += std::get<ContentPart::ImageUrl>(p.value).image_url.url.size();
        }
      }
    }
  }
  // Each tool is counted at a flat 512, whatever the size of its schema.
  if (r.tools) n += r.tools->size() * 512;
  return n + n / 16;
}

}  // namespace

// Appends to out without clearing it, so the reserve below is relative to what out already holds.
void ChatCompletionRequest::serialize(std::string& out) const {
  out.reserve(out.size() + estimated_size(*this));
  open_object(out, "model");
  json::append_string(out, model);
  key(out, "messages");
  write_list(out, messages, write_message);
  // Each optional member is written only when it holds a value; a stream that holds false is still
  // written as "stream":false.
  if (temperature) {
    key(out, "temperature");
    json::append_f32(out, *temperature);
  }
  if (top_p) {
    key(out, "top_p");
    json::append_f32(out, *top_p);
  }
  if (max_tokens) {
    key(out, "max_tokens");
    json::append_u64(out, *max_tokens);
  }
  if (stream) {
    key(out, "stream");
    json::append_bool(out, *stream);
  }
  if (stream_options) {
    key(out, "stream_options");
    open_object(out, "include_usage");
    json::append_bool(out, stream_options->include_usage);
    out.push_back('}');
  }
  if (tools) {
    key(out, "tools");
    write_list(out, *tools, write_tool);
  }
  if (tool_choice) {
    key(out, "tool_choice");
    write_tool_choice(out, *tool_choice);
  }
  if (stop) {
    key(out, "stop");
    write_string_list(out, *stop);
  }
  // Closes the request object opened by the first open_object call.
  out.push_back('}');
}

}  // namespace vellgard::types
