#include "server/usage.hpp"

#include <limits>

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

// Reads one whole document (whitespace around it allowed) in one pass with
// a cursor of its own, keeping the usage fields; nullopt when the text is
// not exactly one JSON document. It refuses what the generic reading
// refuses (nesting limit, strings, numbers) without building anything or
// keeping a path: a reply body is read once per request and only the
// verdict counts. Plain printable ASCII strings and numbers without
// exponent are checked here; a string with an escape or a non-ASCII byte and
// a number with an exponent are handed to the reader, which checks them
// fully. A key given twice counts with its later value, as in the generic
// value.
class UsageScan {
 public:
  explicit UsageScan(std::string_view text)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), reader_(text) {}

  std::optional<UsageFields> run() {
    if (!value(0)) return std::nullopt;
    skip_ws();
    if (p_ != end_) return std::nullopt;
    return fields_;
  }

 private:
  // The members whose values are read as counts: where the member's value
  // lands. Depth 1 is the document's own object.
  enum class Slot : std::uint8_t { None, Usage, Prompt, Completion };

  void skip_ws() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\t' || *p_ == '\r')) ++p_;
  }

  // At the opening quote: the text, a view into the input or into the
  // reader's buffer (a text that is not plain is the reader's to check).
  bool string(std::string_view& out) {
    const char* const start = ++p_;
    const std::size_t length = json::plain_string_length(start, end_);
    if (length == std::string_view::npos) {
      return through_reader(start - 1, [&] { return reader_.read_string_view(out); });
    }
    out = std::string_view(start, length);
    p_ = start + length + 1;
    return true;
  }

  // At '-' or a digit: `count` is set when the text is an integer from 0 to
  // 2^64-1.
  bool number(std::optional<std::uint64_t>* count) {
    const char* const start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    const char* const digits = p_;
    std::uint64_t v = 0;
    bool overflow = false;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') {
      const auto d = static_cast<std::uint64_t>(*p_ - '0');
      overflow = overflow || v > (std::numeric_limits<std::uint64_t>::max() - d) / 10;
      v = v * 10 + d;
      ++p_;
    }
    const auto n = static_cast<std::size_t>(p_ - digits);
    if (n == 0 || (n > 1 && *digits == '0')) return false;
    bool integer = true;
    if (p_ != end_ && *p_ == '.') {
      integer = false;
      const char* const fraction = ++p_;
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      if (p_ == fraction) return false;
    }
    // An exponent, or a text long enough to leave the double range: the
    // reader decides.
    if ((p_ != end_ && (*p_ == 'e' || *p_ == 'E')) || p_ - start >= 300) {
      json::Number parsed;
      if (!through_reader(start, [&] { return reader_.read_number(parsed); })) return false;
      if (count != nullptr && parsed.kind == json::Number::Kind::U64) *count = parsed.u;
      return true;
    }
    if (count != nullptr && integer && !negative && !overflow) *count = v;
    return true;
  }

  template <class Read>
  bool through_reader(const char* at, Read&& read) {
    reader_.restore({static_cast<std::size_t>(at - begin_), 0, json::kNestingLimit});
    if (!read()) return false;
    p_ = begin_ + reader_.offset();
    return true;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  // One value at the cursor (after blanks), `slot` telling what its member
  // is; `depth` is the number of open containers around it.
  bool value(int depth, Slot slot = Slot::None) {
    skip_ws();
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
      case '[': return container(depth + 1, slot);
      case '"': {
        std::string_view ignored;
        return string(ignored);
      }
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default:
        if (*p_ != '-' && (*p_ < '0' || *p_ > '9')) return false;
        return number(slot == Slot::Prompt ? &fields_.prompt : slot == Slot::Completion ? &fields_.completion : nullptr);
    }
  }

  // At '[' or '{'.
  bool container(int depth, Slot slot) {
    if (depth >= json::kNestingLimit) return false;
    const bool is_object = *p_ == '{';
    const char close = is_object ? '}' : ']';
    ++p_;
    skip_ws();
    if (p_ != end_ && *p_ == close) {
      ++p_;
      return true;
    }
    for (;;) {
      Slot member = Slot::None;
      if (is_object && !key(depth, slot, member)) return false;
      if (!value(depth, member)) return false;
      skip_ws();
      if (p_ == end_) return false;
      if (*p_ == close) {
        ++p_;
        return true;
      }
      if (*p_++ != ',') return false;
    }
  }

  // A member's key and colon, in an object at `depth` whose own member is
  // `slot`; `member` tells where the member's value lands. A count's member
  // forgets the count it had; a usage member forgets both.
  bool key(int depth, Slot slot, Slot& member) {
    skip_ws();
    std::string_view key;
    if (p_ == end_ || *p_ != '"' || !string(key)) return false;
    skip_ws();
    if (p_ == end_ || *p_++ != ':') return false;
    if (depth == 1 && key == "usage") {
      fields_ = {};
      member = Slot::Usage;
    } else if (slot == Slot::Usage && key == "prompt_tokens") {
      fields_.prompt.reset();
      member = Slot::Prompt;
    } else if (slot == Slot::Usage && key == "completion_tokens") {
      fields_.completion.reset();
      member = Slot::Completion;
    }
    return true;
  }

  const char* const begin_;
  const char* p_;
  const char* const end_;
  json::Reader reader_;
  UsageFields fields_;
};

std::optional<UsageFields> read_usage(std::string_view text) { return UsageScan(text).run(); }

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
