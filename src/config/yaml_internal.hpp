#pragma once
// Pieces shared by the two readings of the configuration text: the parser's
// events as owned values, scalar resolution, the generic YAML tree, and the
// messages of a value that does not fit its key.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/yaml_error.hpp"
#include "platform/result.hpp"

namespace vellgard::config::yaml {

using Mark = YamlError::Mark;
using Status = Result<void, YamlError>;

// Limits that keep a hostile text (an alias bomb, a huge document) from
// exhausting memory or time. A real configuration is a few hundred events.
inline constexpr std::size_t kMaxEvents = 100'000;
inline constexpr std::size_t kMaxScalarBytes = 8u << 20;
inline constexpr std::size_t kMaxAliasExpansion = 100'000;  // events replayed through aliases
inline constexpr int kMaxDepth = 128;
// How deep the parser lets collections nest at all. The direct reading skips
// the value of an unknown key unread, so such a value may nest past
// kMaxDepth; the parser stops at this bound because libyaml's scanner spends
// time proportional to the open flow collections on every token, which turns
// a text of brackets quadratic.
inline constexpr int kMaxParserDepth = 256;

struct Event {
  enum class Type : std::uint8_t {
    StreamStart,
    StreamEnd,
    DocumentStart,
    DocumentEnd,
    Alias,
    Scalar,
    SequenceStart,
    SequenceEnd,
    MappingStart,
    MappingEnd,
  };
  // What an alias refers to: a complete anchored node, nothing, or a node
  // that is still open (the alias lies inside it: a recursive reference).
  enum class Target : std::uint8_t { Defined, Undefined, Open };

  Type type = Type::StreamStart;
  // A scalar written plain whose tag does not force a string: only such a
  // scalar is resolved to null, boolean or number.
  bool plain = false;
  Target target = Target::Undefined;
  Mark mark;
  std::string anchor;  // the anchor of a node, or the name an alias refers to
  std::string tag;     // as reported by the parser, "" when none
  std::string value;   // scalar text
  // For a defined alias: the events [target_begin, target_end) of its node.
  std::size_t target_begin = 0;
  std::size_t target_end = 0;
};

// The parser's events. When the text nests deeper than kMaxParserDepth, the
// events stop before the collection that goes too deep, a StreamEnd closes
// them and `cut` holds the budget error. Such a text nests past kMaxDepth
// before the cut, so the tree reading refuses it there, without needing
// what was not parsed; the direct reading, which needs the whole text, does
// not run.
struct Events {
  std::vector<Event> events;
  std::optional<YamlError> cut;
};

// Checks a leading %YAML directive, then parses the whole text into events.
// Syntax errors, refused directives and breached limits are returned here.
Result<Events, YamlError> parse_events(std::string_view text);

// A custom tag wraps the node it tags in the tree; the core schema's own
// tags and the non-specific "!" do not.
bool is_custom_tag(std::string_view tag);
bool is_null_text(std::string_view s);

struct Entry;

struct Node {
  enum class Kind : std::uint8_t {
    Null,
    Bool,
    Int,   // negative integers
    UInt,  // non-negative integers
    Float,
    String,
    Sequence,
    Mapping,
    Tagged,
    // An alias inside the node it names, kept only where a merge key will
    // report it.
    RecursiveAlias,
  };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::int64_t int_value = 0;
  std::uint64_t uint_value = 0;
  double float_value = 0;
  std::string text;         // a string's value; a tagged node's tag
  std::vector<Node> items;  // a sequence's items; a tagged node's one inner node
  std::vector<Entry> entries;
  Mark mark;

  bool is_scalar() const { return kind <= Kind::String; }
};

struct Entry {
  Node key;
  Node value;
};

// The node a scalar event stands for under the resolution of plain scalars.
Node resolve_scalar(const Event& e);
// The node itself, or for a tagged node the node it tags.
const Node& untagged(const Node& n);
// One text per distinct value: two keys are the same key when these agree.
std::string identity(const Node& n);

// A float as the messages write it: shortest form, "1.0" rather than "1".
std::string float_text(double v);
// What was found, as the messages write it: "unit value", "integer `3`", ...
std::string describe(const Node& n);
YamlError invalid_type(const Node& found, std::string_view expected);
YamlError invalid_value(const Node& found, std::string_view expected);

// Builds the tree of the first document (a null node for a text without
// one) and applies the merge keys.
Result<Node, YamlError> build_tree(const std::vector<Event>& events);

}  // namespace vellgard::config::yaml
