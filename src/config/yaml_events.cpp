// The parser's events as owned values, with every alias resolved to the
// event range of the node it names; and the resolution of plain scalars.
#include <fmt/format.h>
#include <yaml.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>

#include "config/yaml_internal.hpp"
#include "platform/text/ascii.hpp"
#include "platform/text/text.hpp"

namespace vellgard::config::yaml {
namespace {

// Core-schema tags start with this prefix. is_custom_tag treats any tag under it as the schema's
// own, and the plain-scalar test in parse_events compares a tag against its "str" form.
constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";

// Builds an error that has a message and a position but no syntax details. Budget breaches and a
// failed parser setup report through it.
YamlError error_at(std::string message, Mark mark) {
  YamlError e;
  e.message = std::move(message);
  e.position = mark;
  return e;
}

// Only space, tab and carriage return separate the parts of a directive line; a newline ends the
// line instead.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// libyaml accepts a %YAML directive of version 1.1 or 1.2 only. The check
// runs before parsing so that a refused directive reads as such, whatever
// follows it.
Status check_directive(std::string_view text) {
  // A UTF-8 byte order mark before the first line is dropped, so a directive right after it is
  // still found.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  while (!text.empty()) {
    std::size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    std::size_t first = 0;
    while (first < line.size() && is_blank(line[first])) ++first;
    // Blank lines and comment lines before the first content line are passed over. A last line
    // with no newline ends the scan.
    if (first == line.size() || line[first] == '#') {
      if (eol == std::string_view::npos) break;
      text.remove_prefix(eol + 1);
      continue;
    }
    // Only the first content line decides. Anything but a %YAML directive, including "%YAMLX", is
    // left to libyaml, so the check passes.
    if (line.substr(0, 5) != "%YAML" || (line.size() > 5 && !is_blank(line[5]))) return {};
    std::size_t i = 5;
    // Reads at most nine decimal digits at i into out, which keeps the value within unsigned
    // range. Returns false when no digit was read; for "1.2" the major part reads 1 and stops at
    // the dot.
    auto digits = [&](unsigned& out) {
      std::size_t start = i;
      out = 0;
      while (i < line.size() && line[i] >= '0' && line[i] <= '9' && i - start < 9) {
        out = out * 10 + static_cast<unsigned>(line[i] - '0');
        ++i;
      }
      return i > start;
    };
    std::size_t before = i;
    while (i < line.size() && is_blank(line[i])) ++i;
    unsigned major = 0;
    unsigned minor = 0;
    // Needs at least one blank after "%YAML", then major, a dot and minor with nothing between
    // them. The comma operator steps over the dot before minor is read. "%YAML 1.2" passes;
    // "%YAML1.2" and "%YAML 1" do not.
    bool ok = i > before && digits(major) && i < line.size() && line[i] == '.' && (++i, digits(minor));
    if (ok) {
      std::size_t after = i;
      while (i < line.size() && is_blank(line[i])) ++i;
      // After the version, only blanks may follow, or a comment set off by at least one blank.
      // "%YAML 1.2 # x" passes; "%YAML 1.2#x" does not.
      ok = i == line.size() || (line[i] == '#' && i > after);
    }
    // Only 1.1 and 1.2 pass. "%YAML 1.3", "%YAML 2.0" or a malformed line gives an error that
    // carries no position.
    if (ok && major == 1 && (minor == 1 || minor == 2)) return {};
    YamlError e;
    e.message = "invalid %YAML directive";
    return unexpected(std::move(e));
  }
  return {};
}

// libyaml's reader errors carry a byte offset only; lines and columns are
// counted here the way the scanner counts them (code points, from 1).
Mark mark_of_offset(std::string_view text, std::size_t offset) {
  // Each "\n", each lone "\r" and each "\r\n" pair counts as one line break; the bytes before
  // offset are walked once.
  Mark m;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // A "\r" followed by "\n" is not counted, so CRLF breaks once. For "a\r\nb" at offset 3, the
    // "\n" starts the next line at column 1.
    if (c == '\n' || (c == '\r' && (i + 1 >= text.size() || text[i + 1] != '\n'))) {
      ++m.line;
      m.column = 1;
    } else if (c != '\r' && (c & 0xC0) != 0x80) {
      // Only bytes that are not UTF-8 continuation bytes (10xxxxxx) advance the column, so a
      // two-byte character moves it by one.
      ++m.column;
    }
  }
  return m;
}

Mark mark_of(const yaml_mark_t& m) { return Mark{m.line + 1, m.column + 1}; }

// The message is libyaml's problem text, then its context in parentheses. The context's position
// is added only when it differs from the problem's position.
YamlError syntax_error(const yaml_parser_t& p, std::string_view text) {
  YamlError::Syntax s;
  switch (p.error) {
    case YAML_MEMORY_ERROR: s.kind = "MEMORY"; break;
    case YAML_READER_ERROR: s.kind = "READER"; break;
    case YAML_SCANNER_ERROR: s.kind = "SCANNER"; break;
    // Every error kind not listed above is labelled PARSER.
    default: s.kind = "PARSER"; break;
  }
  // With no problem text set, the message reads "out of memory".
  s.problem = p.problem ? p.problem : "out of memory";
  if (p.error == YAML_READER_ERROR) {
    s.problem_mark = mark_of_offset(text, p.problem_offset);
    // A problem_value of -1 means no offending byte. Otherwise the byte is appended in hex, so
    // 0xff adds " (byte 0xff)".
    if (p.problem_value != -1) s.problem += fmt::format(" (byte 0x{:02x})", p.problem_value);
  } else {
    s.problem_mark = mark_of(p.problem_mark);
  }
  if (p.context) {
    s.context = p.context;
    s.context_mark = mark_of(p.context_mark);
  }
  YamlError e;
  e.message = s.problem;
  if (s.context) {
    if (s.context_mark && *s.context_mark != s.problem_mark) {
      e.message += fmt::format(" ({} at line {} column {})", *s.context, s.context_mark->line, s.context_mark->column);
    } else {
      e.message += fmt::format(" ({})", *s.context);
    }
  }
  e.position = s.problem_mark;
  e.syntax = std::move(s);
  return e;
}

// Copies a NUL-terminated libyaml string. A null pointer, meaning no anchor or no tag, becomes "".
std::string owned(const yaml_char_t* s) { return s ? std::string(reinterpret_cast<const char*>(s)) : std::string(); }

// Records anchors as their nodes open and close, so that each alias is
// given the most recent anchor of its name that precedes it.
class AnchorTable {
 public:
  // Called at a collection's start event, with that event's index as begin. Each definition gets a
  // new generation, so a later anchor of the same name replaces this one in anchors_. The anchor
  // stays open until the matching close().
  void open(std::string name, std::size_t begin) {
    auto& a = anchors_[name];
    a = Anchor{begin, 0, ++generation_, true};
    open_.push_back(OpenNode{std::move(name), a.generation, true});
  }
  // A collection without an anchor still pushes an entry, so that close() always pops the entry of
  // the collection that is ending.
  void open_unanchored() { open_.push_back(OpenNode{{}, 0, false}); }
  // Takes the index one past the end event. If the closed collection's name was defined again
  // inside it, the newer generation is left alone. In "&a [ &a x ]" the scalar redefines a, and
  // closing the sequence keeps a naming the scalar.
  void close(std::size_t end) {
    OpenNode node = std::move(open_.back());
    open_.pop_back();
    if (!node.anchored) return;
    auto& a = anchors_[node.name];
    if (a.generation == node.generation) {
      a.end = end;
      a.open = false;
    }
  }
  // A scalar is complete where it is defined, so its anchor names exactly the one event [index,
  // index + 1) and is never open.
  void scalar(const std::string& name, std::size_t index) {
    anchors_[name] = Anchor{index, index + 1, ++generation_, false};
  }
  // Looks only at anchors seen so far, so an alias that comes before its anchor is Undefined. An
  // alias inside its own anchored collection is Open. Otherwise the alias copies the node's event
  // range.
  void resolve(Event& alias) const {
    auto it = anchors_.find(alias.anchor);
    if (it == anchors_.end()) {
      alias.target = Event::Target::Undefined;
    } else if (it->second.open) {
      alias.target = Event::Target::Open;
    } else {
      alias.target = Event::Target::Defined;
      alias.target_begin = it->second.begin;
      alias.target_end = it->second.end;
    }
  }

 private:
  // end is meaningful only once open is false; until then it holds 0.
  struct Anchor {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::uint64_t generation = 0;
    bool open = false;
  };
  // open_ mirrors the stack of open collections. generation lets close() tell whether the anchor
  // it pushed is still the current one for its name.
  struct OpenNode {
    std::string name;
    std::uint64_t generation;
    bool anchored;
  };
  std::unordered_map<std::string, Anchor> anchors_;
  std::vector<OpenNode> open_;
  std::uint64_t generation_ = 0;
};


// Compares through platform::text::ascii_equals_lower against the true words first, then the false
// words. The single letters "y" and "n" also resolve, so a plain "n" is false, not a string.
std::optional<bool> resolve_bool(std::string_view s) {
  for (std::string_view t : {"true", "yes", "on", "y"}) {
    if (platform::text::ascii_equals_lower(s, t)) return true;
  }
  for (std::string_view f : {"false", "no", "off", "n"}) {
    if (platform::text::ascii_equals_lower(s, f)) return false;
  }
  return std::nullopt;
}

// Gives a hex digit's value. 99 stands for any other character; it is at least every base, so the
// caller rejects it.
int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

// Decimal digits with an optional sign, or digits after 0x, 0o or 0b. A
// value outside the 64-bit range is no integer (it may still be a float).
bool resolve_int(std::string_view s, Node& out) {
  bool negative = false;
  // The sign is taken before the base prefix, so "-0x10" is -16 while "0x-10" is no integer.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  unsigned base = 10;
  // Only lowercase prefixes are recognised. In "0X10" the 'X' maps to 99, so the text is no
  // integer, and it is no float either.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o' || s[1] == 'b')) {
    base = s[1] == 'x' ? 16 : s[1] == 'o' ? 8 : 2;
    s.remove_prefix(2);
  }
  // A bare sign or bare prefix, such as "-" or "0x", has no digits and is no integer.
  if (s.empty()) return false;
  std::uint64_t magnitude = 0;
  for (char c : s) {
    int d = digit_value(c);
    if (d >= static_cast<int>(base)) return false;
    // Checks for overflow before multiplying. In base 10, "18446744073709551615" fits: the last
    // step has magnitude 1844674407370955161 and d = 5, equal to the bound. "18446744073709551616"
    // exceeds it and falls through to resolve_float.
    if (magnitude > (UINT64_MAX - static_cast<unsigned>(d)) / base) return false;
    magnitude = magnitude * base + static_cast<unsigned>(d);
  }
  // "-0" takes the UInt branch as 0, so Int holds only values below zero, as the Kind comments
  // require.
  if (negative && magnitude != 0) {
    // A magnitude up to 2^63 is allowed, so "-9223372036854775808" gives INT64_MIN. The unsigned 0
    // - magnitude wraps to the two's-complement pattern of the negative value.
    if (magnitude > static_cast<std::uint64_t>(INT64_MAX) + 1) return false;
    out.kind = Node::Kind::Int;
    out.int_value = static_cast<std::int64_t>(0 - magnitude);
  } else {
    out.kind = Node::Kind::UInt;
    out.uint_value = magnitude;
  }
  return true;
}

bool resolve_float(std::string_view s, Node& out) {
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  // The infinity spellings are matched after the sign is removed, so "-.inf" gives negative
  // infinity and "+.Inf" positive.
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    out.kind = Node::Kind::Float;
    out.float_value = negative ? -HUGE_VAL : HUGE_VAL;
    return true;
  }
  // The NaN spellings are compared against the full text s, sign included.
  if (s == ".nan" || s == ".NaN" || s == ".NAN") {
    out.kind = Node::Kind::Float;
    out.float_value = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  // [0-9]+ ( . [0-9]* )? | . [0-9]+, then an optional exponent.
  std::size_t i = 0;
  std::size_t int_digits = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++int_digits;
  std::size_t frac_digits = 0;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++frac_digits;
  }
  // There must be at least one digit before or after the point: "1.", ".5" and "2" pass, "." does
  // not. Whole numbers in 64-bit range were taken by resolve_int first.
  if (int_digits == 0 && frac_digits == 0) return false;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++exp_digits;
    // An exponent needs digits, so "1e" and "1e+" are no floats.
    if (exp_digits == 0) return false;
  }
  // Any leftover character refuses the text, so "1.5x" stays a string.
  if (i != body.size()) return false;
  // strtod reads the C locale's decimal point; the process never changes it.
  std::string copy(s);
  out.kind = Node::Kind::Float;
  // strtod needs a NUL-terminated string, hence the copy. It reads the text with its sign, so
  // "-2.5e1" gives -25. Text beyond double range, such as "1e999", gives HUGE_VAL.
  out.float_value = std::strtod(copy.c_str(), nullptr);
  return true;
}

}  // namespace

// "!point" is custom and wraps its node; "!" and "tag:yaml.org,2002:int" are not custom.
bool is_custom_tag(std::string_view tag) {
  return !tag.empty() && tag != "!" && tag.substr(0, kCoreTagPrefix.size()) != kCoreTagPrefix;
}

// The empty string counts as null, so a key written with no value resolves to a null node.
bool is_null_text(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

// Only plain scalars are resolved, trying null, then boolean, integer and float; all else becomes
// a String. "0x1F" gives UInt 31, "yes" gives Bool true, while a quoted "yes" or `!!str 42` stays
// text.
Node resolve_scalar(const Event& e) {
  Node n;
  n.mark = e.mark;
  if (e.plain) {
    if (is_null_text(e.value)) return n;
    if (auto b = resolve_bool(e.value)) {
      n.kind = Node::Kind::Bool;
      n.boolean = *b;
      return n;
    }
    if (resolve_int(e.value, n) || resolve_float(e.value, n)) return n;
  }
  n.kind = Node::Kind::String;
  n.text = e.value;
  return n;
}

// Follows nested Tagged wrappers through their first item, so every tag layer is removed. A Tagged
// node with no items is returned as it is.
const Node& untagged(const Node& n) {
  const Node* p = &n;
  while (p->kind == Node::Kind::Tagged && !p->items.empty()) p = &p->items.front();
  return *p;
}

// fmt's "{}" writes the shortest form that reads back the same value. ".0" is added only when the
// result is all digits and sign, so 1 gives "1.0" and -3 gives "-3.0". "1e+20", "inf" and "nan"
// stay as they are.
std::string float_text(double v) {
  std::string s = fmt::format("{}", v);
  if (s.find_first_not_of("-0123456789") == std::string::npos) s += ".0";
  return s;
}

namespace {

// Each scalar encoding ends in ';', and a string is prefixed with its length, so no text can
// imitate another encoding: "ab" gives "s2:ab". Int and UInt have separate letters, and a float
// differs from an equal integer ("f1;" against "u1;").
void append_identity(std::string& out, const Node& n) {
  switch (n.kind) {
    case Node::Kind::Null: out += "~;"; break;
    case Node::Kind::Bool: out += n.boolean ? "b1;" : "b0;"; break;
    case Node::Kind::Int: out += fmt::format("i{};", n.int_value); break;
    case Node::Kind::UInt: out += fmt::format("u{};", n.uint_value); break;
    case Node::Kind::Float: out += fmt::format("f{};", n.float_value); break;
    case Node::Kind::String: out += fmt::format("s{}:", n.text.size()); out += n.text; break;
    case Node::Kind::Sequence:
      out += '[';
      for (const Node& item : n.items) append_identity(out, item);
      out += ']';
      break;
    case Node::Kind::Mapping:
      out += '{';
      for (const Entry& e : n.entries) {
        append_identity(out, e.key);
        append_identity(out, e.value);
      }
      out += '}';
      break;
    case Node::Kind::Tagged:
      // The tag goes in with its length, so one value under two different tags yields two
      // identities.
      out += fmt::format("!{}:", n.text.size());
      out += n.text;
      for (const Node& item : n.items) append_identity(out, item);
      break;
    // All recursive aliases encode the same way.
    case Node::Kind::RecursiveAlias: out += "*;"; break;
  }
}

}  // namespace

// Example: a sequence of 1 and "x" gives "[u1;s1:x]", and a mapping {a: ~} gives "{s1:a~;}".
std::string identity(const Node& n) {
  std::string out;
  append_identity(out, n);
  return out;
}

std::string describe(const Node& node) {
  // Tags are looked through, so only a Tagged node without an inner node still reports "alias"
  // here.
  const Node& n = untagged(node);
  switch (n.kind) {
    case Node::Kind::Null: return "unit value";
    case Node::Kind::Bool: return fmt::format("boolean `{}`", n.boolean);
    case Node::Kind::Int: return fmt::format("integer `{}`", n.int_value);
    case Node::Kind::UInt: return fmt::format("integer `{}`", n.uint_value);
    case Node::Kind::Float: return fmt::format("floating point `{}`", float_text(n.float_value));
    case Node::Kind::String: return "string " + platform::text::debug_quote(n.text);
    case Node::Kind::Sequence: return "sequence";
    case Node::Kind::Mapping: return "map";
    case Node::Kind::Tagged:
    case Node::Kind::RecursiveAlias: return "alias";
  }
  // Reached only for a kind value outside the enumerators.
  return "value";
}

YamlError invalid_type(const Node& found, std::string_view expected) {
  YamlError e;
  // Example: a String given to a u32 key reads "invalid type: string ..., expected u32".
  e.message = fmt::format("invalid type: {}, expected {}", describe(found), expected);
  return e;
}

YamlError invalid_value(const Node& found, std::string_view expected) {
  YamlError e;
  // Used where the kind is right but the value is out of range, such as "invalid value: integer
  // `-1`, expected u32".
  e.message = fmt::format("invalid value: {}, expected {}", describe(found), expected);
  return e;
}

Result<Events, YamlError> parse_events(std::string_view text) {
  // The directive check runs first, so a refused %YAML line is reported as such instead of as
  // libyaml's error.
  if (auto ok = check_directive(text); !ok) return unexpected(std::move(ok.error()));

  yaml_parser_t parser;
  if (!yaml_parser_initialize(&parser)) return unexpected(error_at("out of memory", Mark{}));
  struct ParserGuard {
    yaml_parser_t* p;
    ~ParserGuard() { yaml_parser_delete(p); }
  } guard{&parser};
  // libyaml reads the caller's text in place; the text only has to outlive this call, which ends
  // before returning.
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());

  Events out;
  std::vector<Event>& events = out.events;
  AnchorTable anchors;
  // Sums the text of every scalar in the stream. Replays through aliases add nothing here; the
  // readers budget those separately.
  std::size_t scalar_bytes = 0;
  // Counts the collections open at this point of the stream.
  int depth = 0;
  for (;;) {
    yaml_event_t raw;
    if (!yaml_parser_parse(&parser, &raw)) return unexpected(syntax_error(parser, text));
    struct EventGuard {
      yaml_event_t* e;
      ~EventGuard() { yaml_event_delete(e); }
    } event_guard{&raw};

    // Checked before storing, so at most kMaxEvents events are ever kept.
    if (events.size() >= kMaxEvents) {
      return unexpected(error_at(fmt::format("YAML budget exceeded: more than {} events", kMaxEvents), mark_of(raw.start_mark)));
    }
    Event e;
    e.mark = mark_of(raw.start_mark);
    // The position this event takes in events; anchors record it as the start of their node's
    // range.
    const std::size_t index = events.size();
    switch (raw.type) {
      case YAML_STREAM_START_EVENT: e.type = Event::Type::StreamStart; break;
      case YAML_STREAM_END_EVENT: e.type = Event::Type::StreamEnd; break;
      case YAML_DOCUMENT_START_EVENT: e.type = Event::Type::DocumentStart; break;
      case YAML_DOCUMENT_END_EVENT: e.type = Event::Type::DocumentEnd; break;
      case YAML_ALIAS_EVENT:
        e.type = Event::Type::Alias;
        e.anchor = owned(raw.data.alias.anchor);
        anchors.resolve(e);
        break;
      case YAML_SCALAR_EVENT:
        e.type = Event::Type::Scalar;
        e.anchor = owned(raw.data.scalar.anchor);
        e.tag = owned(raw.data.scalar.tag);
        e.value.assign(reinterpret_cast<const char*>(raw.data.scalar.value), raw.data.scalar.length);
        // A scalar tagged "!" or the core "str" tag is never resolved, even when written plain.
        e.plain = raw.data.scalar.style == YAML_PLAIN_SCALAR_STYLE && e.tag != "!" &&
                  e.tag != std::string(kCoreTagPrefix) + "str";
        scalar_bytes += e.value.size();
        if (scalar_bytes > kMaxScalarBytes) {
          return unexpected(error_at(
              fmt::format("YAML budget exceeded: more than {} bytes of scalars", kMaxScalarBytes), e.mark));
        }
        // The scalar's anchor is recorded only after its index is known, so an alias to it replays
        // exactly this event.
        if (!e.anchor.empty()) anchors.scalar(e.anchor, index);
        break;
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        const bool seq = raw.type == YAML_SEQUENCE_START_EVENT;
        // With kMaxParserDepth collections open, the next opening ends parsing without an error.
        // The events so far, plus a closing StreamEnd, are returned with cut set.
        if (depth == kMaxParserDepth) {
          out.cut = error_at(fmt::format("YAML budget exceeded: more than {} levels of nesting", kMaxParserDepth),
                             e.mark);
          Event end;
          end.type = Event::Type::StreamEnd;
          end.mark = e.mark;
          events.push_back(std::move(end));
          return out;
        }
        ++depth;
        e.type = seq ? Event::Type::SequenceStart : Event::Type::MappingStart;
        e.anchor = owned(seq ? raw.data.sequence_start.anchor : raw.data.mapping_start.anchor);
        e.tag = owned(seq ? raw.data.sequence_start.tag : raw.data.mapping_start.tag);
        if (e.anchor.empty()) {
          anchors.open_unanchored();
        } else {
          anchors.open(e.anchor, index);
        }
        break;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        e.type = raw.type == YAML_SEQUENCE_END_EVENT ? Event::Type::SequenceEnd : Event::Type::MappingEnd;
        --depth;
        // Passing index + 1 makes the anchored range [begin, end) include this end event.
        anchors.close(index + 1);
        break;
      // libyaml gives no-events only in cases with nothing to store; continue skips the push, and
      // the guard still frees the event.
      case YAML_NO_EVENT: continue;
    }
    events.push_back(std::move(e));
    // StreamEnd is the last event libyaml emits, so both the normal and the cut path leave a
    // StreamEnd at the back of events.
    if (events.back().type == Event::Type::StreamEnd) break;
  }
  return out;
}

}  // namespace vellgard::config::yaml
