#include "server/usage.hpp"

#include "platform/json/reader.hpp"

namespace vellgard::server {

namespace json = platform::json;

namespace {

// The two counts of a reply as read: each present only when written as a
// JSON integer from 0 to 2^64-1 (the reader holds such text as u64;
// negative integers and everything with a fraction or exponent do not
// count).
struct UsageFields {
  std::optional<std::uint64_t> prompt;
  std::optional<std::uint64_t> completion;
};

// Walks the members of the object whose opening brace is next, handing each
// key to `member`, which must read the member's value. The checks are the
// generic reading's (nesting limit, strings, numbers); nothing is built.
template <class Member>
bool walk_object(json::Reader& r, Member&& member) {
  if (!r.enter()) return false;
  for (bool first = true;;) {
    std::string_view key;
    bool has = false;
    if (!r.next_key(first, key, has)) return false;
    if (!has) break;
    if (!r.colon() || !member(key)) return false;
  }
  r.end_object();
  r.leave();
  return true;
}

bool read_count(json::Reader& r, std::optional<std::uint64_t>& count) {
  count.reset();
  const int c = r.peek();
  if (c != '-' && (c < '0' || c > '9')) return r.check_value();
  json::Number n;
  if (!r.read_number(n)) return false;
  if (n.kind == json::Number::Kind::U64) count = n.u;
  return true;
}

// The usage fields of one whole document (whitespace around it allowed);
// nullopt when the text is not exactly one JSON document. The document is
// checked as the generic reading checks it, without building it: a reply
// body is read once per request. A key given twice counts with its later
// value, as in the generic value.
std::optional<UsageFields> read_usage(std::string_view text) {
  json::Reader r(text);
  UsageFields fields;
  const auto usage_member = [&](std::string_view key) {
    if (key == "prompt_tokens") return read_count(r, fields.prompt);
    if (key == "completion_tokens") return read_count(r, fields.completion);
    return r.check_value();
  };
  const auto top_member = [&](std::string_view key) {
    if (key != "usage") return r.check_value();
    fields = {};
    return r.peek() == '{' ? walk_object(r, usage_member) : r.check_value();
  };
  const bool read = r.peek() == '{' ? walk_object(r, top_member) : r.check_value();
  if (!read || r.peek() != -1) return std::nullopt;
  return fields;
}

}  // namespace

std::optional<std::pair<std::uint64_t, std::uint64_t>> usage_counts(std::string_view body) {
  const auto fields = read_usage(body);
  if (!fields) return std::nullopt;
  return std::pair{fields->prompt.value_or(0), fields->completion.value_or(0)};
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> stream_usage(std::string_view payload) {
  // Without "usage" spelled out or a backslash-u escape that could spell
  // it, the payload has no usage key: most events need no parsing.
  if (payload.find("usage") == std::string_view::npos && payload.find("\\u") == std::string_view::npos) {
    return std::nullopt;
  }
  const auto fields = read_usage(payload);
  if (!fields || !fields->prompt || !fields->completion || (*fields->prompt == 0 && *fields->completion == 0)) {
    return std::nullopt;
  }
  return std::pair{*fields->prompt, *fields->completion};
}

}  // namespace vellgard::server
