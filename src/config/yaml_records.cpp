// The configuration records read from YAML, in two ways sharing one table
// of keys per record: straight from the parser's events, and, when that
// fails, from the generic tree (see yaml.hpp).
#include <fmt/format.h>

// g++ 12 at -O3 follows the optional<string> member-pointer alternative into
// records that have no such field and reports a false array-bounds error.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Warray-bounds"
#endif

#include <algorithm>
#include <array>
#include <cmath>
#include <span>
#include <string_view>
#include <variant>

#include "config/yaml.hpp"
#include "config/yaml_internal.hpp"

namespace vellgard::config {
namespace {

using yaml::Event;
using yaml::Node;
using yaml::Status;

// Each type selects the one alternative of Field::member that the readers use, and Usize reads
// through the uint64_t alternative.
enum class FieldType : std::uint8_t { Text, OptionalText, TextList, Flag, U8, U32, U64, Usize, F32 };

// One key of a record: its exact spelling, its type and the member it sets. The readers call
// std::get with the alternative the type selects, so a table entry whose type and member disagree
// makes std::get throw std::bad_variant_access.
template <class R>
struct Field {
  std::string_view key;
  FieldType type;
  std::variant<std::string R::*, std::optional<std::string> R::*, std::vector<std::string> R::*, bool R::*,
               std::uint8_t R::*, std::uint32_t R::*, std::uint64_t R::*, float R::*>
      member;
};

template <class R>
struct Record {
  // Ends every type error about the section as a whole, as in "expected struct ServerConfig".
  std::string_view expected;  // "struct ServerConfig"
  std::span<const Field<R>> fields;

  // The index of the key written exactly so, or -1 for a key the record
  // does not have.
  int match(std::string_view key) const {
    // A case-sensitive linear search; "Bind" does not match "bind".
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].key == key) return static_cast<int>(i);
    }
    return -1;
  }
};

using FT = FieldType;

// One table per record, in the order of the member list, with kebab-case spellings as written in
// the text.
const std::array<Field<ServerConfig>, 4> kServerFields{{
    {"bind", FT::Text, &ServerConfig::bind},
    {"upstream-url", FT::Text, &ServerConfig::upstream_url},
    {"upstream-timeout-secs", FT::U64, &ServerConfig::upstream_timeout_secs},
    {"sanitize-tools", FT::Flag, &ServerConfig::sanitize_tools},
}};
// max-context is Usize, so its member must hold a std::uint64_t, the type that assign_resolved
// writes for Usize.
const std::array<Field<LlmConfig>, 8> kLlmFields{{
    {"endpoint", FT::Text, &LlmConfig::endpoint},
    {"model", FT::Text, &LlmConfig::model},
    {"max-context", FT::Usize, &LlmConfig::max_context},
    {"temperature", FT::F32, &LlmConfig::temperature},
    {"top-p", FT::F32, &LlmConfig::top_p},
    {"top-k", FT::U32, &LlmConfig::top_k},
    {"repeat-penalty", FT::F32, &LlmConfig::repeat_penalty},
    {"timeout-secs", FT::U64, &LlmConfig::timeout_secs},
}};
const std::array<Field<RoutingConfig>, 5> kRoutingFields{{
    {"local-only-intents", FT::TextList, &RoutingConfig::local_only_intents},
    {"remote-only-intents", FT::TextList, &RoutingConfig::remote_only_intents},
    {"fast-local-intents", FT::TextList, &RoutingConfig::fast_local_intents},
    {"confidence-threshold", FT::F32, &RoutingConfig::confidence_threshold},
    {"uncertain-fallback-to-remote", FT::Flag, &RoutingConfig::uncertain_fallback_to_remote},
}};
const std::array<Field<TextCompressionConfig>, 5> kTextCompressionFields{{
    {"max-files-in-listing", FT::Usize, &TextCompressionConfig::max_files_in_listing},
    {"max-lines-per-file", FT::Usize, &TextCompressionConfig::max_lines_per_file},
    {"max-diff-hunks", FT::Usize, &TextCompressionConfig::max_diff_hunks},
    {"include-file-sizes", FT::Flag, &TextCompressionConfig::include_file_sizes},
    {"include-timestamps", FT::Flag, &TextCompressionConfig::include_timestamps},
}};
const std::array<Field<ImagePipelineConfig>, 10> kImagePipelineFields{{
    {"enabled", FT::Flag, &ImagePipelineConfig::enabled},
    {"max-dimension", FT::U32, &ImagePipelineConfig::max_dimension},
    {"jpeg-quality", FT::U8, &ImagePipelineConfig::jpeg_quality},
    {"strip-metadata", FT::Flag, &ImagePipelineConfig::strip_metadata},
    {"ocr-engine", FT::Text, &ImagePipelineConfig::ocr_engine},
    {"ocr-fallback-threshold", FT::F32, &ImagePipelineConfig::ocr_fallback_threshold},
    {"vision-caption-max-tokens", FT::U32, &ImagePipelineConfig::vision_caption_max_tokens},
    {"drop-decorative", FT::Flag, &ImagePipelineConfig::drop_decorative},
    {"allowed-extensions", FT::TextList, &ImagePipelineConfig::allowed_extensions},
    {"ignored-directories", FT::TextList, &ImagePipelineConfig::ignored_directories},
}};
const std::array<Field<ToolExecutionConfig>, 5> kToolExecutionFields{{
    {"enabled", FT::Flag, &ToolExecutionConfig::enabled},
    {"allowed-commands", FT::TextList, &ToolExecutionConfig::allowed_commands},
    {"command-timeout-sec", FT::U64, &ToolExecutionConfig::command_timeout_sec},
    {"max-output-bytes", FT::Usize, &ToolExecutionConfig::max_output_bytes},
    {"require-confirmation-for", FT::TextList, &ToolExecutionConfig::require_confirmation_for},
}};
const std::array<Field<CacheConfig>, 5> kCacheFields{{
    {"enabled", FT::Flag, &CacheConfig::enabled},
    {"ttl-minutes", FT::U64, &CacheConfig::ttl_minutes},
    {"similarity-threshold", FT::F32, &CacheConfig::similarity_threshold},
    {"image-hash-cache", FT::Flag, &CacheConfig::image_hash_cache},
    {"cache-dir", FT::Text, &CacheConfig::cache_dir},
}};
const std::array<Field<LoggingConfig>, 4> kLoggingFields{{
    {"level", FT::Text, &LoggingConfig::level},
    {"format", FT::Text, &LoggingConfig::format},
    {"file", FT::OptionalText, &LoggingConfig::file},
    {"include-request-id", FT::Flag, &LoggingConfig::include_request_id},
}};

const Record<ServerConfig> kServer{"struct ServerConfig", kServerFields};
const Record<LlmConfig> kLlm{"struct LlmConfig", kLlmFields};
const Record<RoutingConfig> kRouting{"struct RoutingConfig", kRoutingFields};
const Record<TextCompressionConfig> kTextCompression{"struct TextCompressionConfig", kTextCompressionFields};
const Record<ImagePipelineConfig> kImagePipeline{"struct ImagePipelineConfig", kImagePipelineFields};
const Record<ToolExecutionConfig> kToolExecution{"struct ToolExecutionConfig", kToolExecutionFields};
const Record<CacheConfig> kCache{"struct CacheConfig", kCacheFields};
const Record<LoggingConfig> kLogging{"struct LoggingConfig", kLoggingFields};

// The position of each name must match the case number in with_section, so "cache" at index 6
// reaches c.cache.
constexpr std::array<std::string_view, 8> kSectionKeys{
    "server", "llm", "routing", "text-compression", "image-pipeline", "tool-execution", "cache", "logging",
};
constexpr std::string_view kExpectedConfig = "struct Config";
constexpr std::string_view kExpectedKey = "field identifier";

// Returns -1 for any key that is not one of the eight section names; the comparison is exact.
int match_section(std::string_view key) {
  for (std::size_t i = 0; i < kSectionKeys.size(); ++i) {
    if (kSectionKeys[i] == key) return static_cast<int>(i);
  }
  return -1;
}

// Calls f(section, record table) for the section at index i of kSectionKeys.
template <class F>
Status with_section(Config& c, int i, F&& f) {
  // The default case also serves index 7. Callers pass only non-negative results of match_section.
  switch (i) {
    case 0: return f(c.server, kServer);
    case 1: return f(c.llm, kLlm);
    case 2: return f(c.routing, kRouting);
    case 3: return f(c.text_compression, kTextCompression);
    case 4: return f(c.image_pipeline, kImagePipeline);
    case 5: return f(c.tool_execution, kToolExecution);
    case 6: return f(c.cache, kCache);
    default: return f(c.logging, kLogging);
  }
}

// Gives the number type's name for messages; the default case is F32, and Flag and text types are
// not passed here.
std::string_view number_type_name(FieldType t) {
  switch (t) {
    case FT::U8: return "u8";
    case FT::U32: return "u32";
    case FT::U64: return "u64";
    case FT::Usize: return "usize";
    default: return "f32";
  }
}

// Flags and numbers follow the same rules in both readings: a boolean for a
// flag, an integer in range for an unsigned key, any number for a float.
template <class R>
Status assign_resolved(R& rec, const Field<R>& f, const Node& node) {
  // Tags are looked through, so `!x 5` counts as 5 here. A flag takes only a Bool; the plain words
  // of resolve_bool become Bool, while a quoted "true" does not.
  const Node& n = yaml::untagged(node);
  if (f.type == FT::Flag) {
    if (n.kind != Node::Kind::Bool) return unexpected(yaml::invalid_type(n, "a boolean"));
    rec.*std::get<bool R::*>(f.member) = n.boolean;
    return {};
  }
  const std::string_view name = number_type_name(f.type);
  // A float key takes any number and narrows it to float, so the integer 3 gives 3.0f.
  if (f.type == FT::F32) {
    float v = 0;
    if (n.kind == Node::Kind::Float) {
      v = static_cast<float>(n.float_value);
    } else if (n.kind == Node::Kind::UInt) {
      v = static_cast<float>(n.uint_value);
    } else if (n.kind == Node::Kind::Int) {
      v = static_cast<float>(n.int_value);
    } else {
      return unexpected(yaml::invalid_type(n, name));
    }
    rec.*std::get<float R::*>(f.member) = v;
    return {};
  }
  // A negative integer is the right kind but out of range ("invalid value"); a string or float is
  // the wrong kind ("invalid type"). -1 for a u32 key gives "invalid value: integer `-1`, expected
  // u32".
  if (n.kind == Node::Kind::Int) return unexpected(yaml::invalid_value(n, name));
  if (n.kind != Node::Kind::UInt) return unexpected(yaml::invalid_type(n, name));
  const std::uint64_t v = n.uint_value;
  switch (f.type) {
    case FT::U8:
      // Example: jpeg-quality 256 is refused as an invalid value for u8, while 255 is stored.
      if (v > UINT8_MAX) return unexpected(yaml::invalid_value(n, name));
      rec.*std::get<std::uint8_t R::*>(f.member) = static_cast<std::uint8_t>(v);
      return {};
    case FT::U32:
      if (v > UINT32_MAX) return unexpected(yaml::invalid_value(n, name));
      rec.*std::get<std::uint32_t R::*>(f.member) = static_cast<std::uint32_t>(v);
      return {};
    // U64 and Usize take the parsed 64-bit value whole.
    default: rec.*std::get<std::uint64_t R::*>(f.member) = v; return {};
  }
}

// Builds a message with no position, as the direct reading's errors need none.
YamlError message_only(std::string text) {
  YamlError e;
  e.message = std::move(text);
  return e;
}

// ---------------------------------------------------------------------------
// The direct reading: records straight from the events. Its errors are never
// shown (the tree reading then decides), so they carry no position.

class DirectReader {
 public:
  // The bottom frame spans every event and is never popped. follow() pushes a frame for each alias
  // whose node is being replayed.
  explicit DirectReader(const std::vector<Event>& events) : events_(events) {
    frames_.push_back(Frame{0, events.size()});
  }

  // Returns the built-in configuration when the stream has no document or the document is an empty
  // plain value. Otherwise each section that is present is read over its built-in values.
  Result<Config, YamlError> read() {
    // An alias without an anchor is malformed YAML wherever it stands, even
    // in a value that is skipped unread.
    for (const Event& e : events_) {
      // This scan runs over the stored events, without replaying aliases, before anything else is
      // read.
      if (e.type == Event::Type::Alias && e.target == Event::Target::Undefined) {
        return unexpected(message_only("reference to non existing anchor [" + e.anchor + "]"));
      }
    }
    next();  // stream start
    const Event& start = next();
    // An empty text yields StreamStart then StreamEnd, and this branch returns the built-in
    // configuration.
    if (start.type == Event::Type::StreamEnd) return Config::built_in();
    auto root = follow(next());
    if (!root) return unexpected(std::move(root.error()));
    Config config = Config::built_in();
    const Event& e = **root;
    if (e.type == Event::Type::MappingStart) {
      if (auto ok = read_top(config); !ok) return unexpected(std::move(ok.error()));
    } else if (!is_empty_plain(e)) {
      return unexpected(yaml::invalid_type(shallow(e), kExpectedConfig));
    }
    // After the root node, the document's end is consumed. The next event is either StreamEnd or
    // the start of a second document.
    next();  // document end
    if (next().type == Event::Type::DocumentStart) {
      return unexpected(message_only("deserializing from YAML containing more than one document is not supported"));
    }
    return config;
  }

 private:
  // pos is the next event to hand out and end is one past the last one; an alias frame spans its
  // target's range.
  struct Frame {
    std::size_t pos;
    std::size_t end;
  };

  // The next event, replaying an alias's node where one is being followed.
  const Event& next() {
    while (frames_.size() > 1 && frames_.back().pos == frames_.back().end) frames_.pop_back();
    // Finished alias frames are popped first, so a replay that ends inside a collection resumes in
    // the enclosing frame.
    Frame& f = frames_.back();
    // Past the end, the stored final StreamEnd is handed out again and again, so loops over a
    // broken stream stop on it.
    if (f.pos >= f.end) return events_.back();
    return events_[f.pos++];
  }

  // The event itself, or for an alias the first event of its node, whose
  // remaining events then come from next().
  Result<const Event*, YamlError> follow(const Event& e) {
    if (e.type != Event::Type::Alias) return &e;
    // An Open alias points into its own node. The direct reading cannot replay it, so it fails and
    // the tree reading decides.
    if (e.target != Event::Target::Defined) return unexpected(message_only("unusable alias " + e.anchor));
    // Adds the length of each replayed range over the whole reading. An alias to a 3-event
    // sequence adds 3 every time it is followed, including from inside other replays.
    replayed_ += e.target_end - e.target_begin;
    if (replayed_ > yaml::kMaxAliasExpansion) return unexpected(message_only("YAML budget exceeded: aliases"));
    frames_.push_back(Frame{e.target_begin, e.target_end});
    // Returns the target's first event; its remaining events come from the pushed frame through
    // next().
    return &next();
  }

  // Consumes one node without looking inside it; aliases are not followed.
  void skip(const Event& first) {
    // A scalar or alias is a single event, so nothing more is consumed.
    if (first.type != Event::Type::SequenceStart && first.type != Event::Type::MappingStart) return;
    std::size_t depth = 1;
    while (depth > 0) {
      const Event& e = next();
      if (e.type == Event::Type::SequenceStart || e.type == Event::Type::MappingStart) ++depth;
      if (e.type == Event::Type::SequenceEnd || e.type == Event::Type::MappingEnd) --depth;
      // Reaching StreamEnd ends the skip even while collections are still open.
      if (e.type == Event::Type::StreamEnd) return;
    }
  }

  static bool is_empty_plain(const Event& e) {
    // This is what "key:" with no value produces; it stands for an absent section or an empty
    // list.
    return e.type == Event::Type::Scalar && e.plain && e.value.empty();
  }

  // A node standing for what an event starts, for the messages.
  static Node shallow(const Event& e) {
    // Scalars are resolved fully so messages can name their value; collections are described only
    // by their kind.
    if (e.type == Event::Type::Scalar) return yaml::resolve_scalar(e);
    Node n;
    n.kind = e.type == Event::Type::SequenceStart ? Node::Kind::Sequence : Node::Kind::Mapping;
    return n;
  }

  // Walks one mapping's entries: each key must be a scalar and appear once;
  // `on_key` reads the value of a known key and skips any other.
  template <class OnKey>
  Status read_entries(OnKey&& on_key) {
    // Keys are compared by their text, so a and "a" count as the same key. The search is linear.
    std::vector<std::string> seen;
    for (;;) {
      const Event& raw = next();
      if (raw.type == Event::Type::MappingEnd) return {};
      auto key = follow(raw);
      if (!key) return unexpected(std::move(key.error()));
      const Event& k = **key;
      // A key written as an alias to a scalar is followed. A collection as key is refused as
      // "expected field identifier".
      if (k.type != Event::Type::Scalar) return unexpected(yaml::invalid_type(shallow(k), kExpectedKey));
      if (std::find(seen.begin(), seen.end(), k.value) != seen.end()) {
        return unexpected(message_only("duplicate entry with key " + k.value));
      }
      seen.push_back(k.value);
      // on_key must consume exactly the value's events, so that the next call to next() yields the
      // following key or MappingEnd.
      if (auto ok = on_key(k.value); !ok) return ok;
    }
  }

  Status read_top(Config& config) {
    return read_entries([&](const std::string& key) -> Status {
      const int index = match_section(key);
      if (index < 0) {
        // An unknown section's value is skipped without following aliases, so an alias into it
        // from elsewhere is still replayed from the stored events.
        skip(next());
        return {};
      }
      return with_section(config, index, [&](auto& section, const auto& record) { return read_section(section, record); });
    });
  }

  // The section is read into a fresh R{} and moved into out only on success. A section that is
  // present replaces the built-in one entirely: keys not written take R's own defaults, not the
  // built-in values.
  template <class R>
  Status read_section(R& out, const Record<R>& record) {
    auto value = follow(next());
    if (!value) return unexpected(std::move(value.error()));
    const Event& e = **value;
    R rec{};
    if (e.type == Event::Type::MappingStart) {
      auto ok = read_entries([&](const std::string& key) -> Status {
        const int index = record.match(key);
        if (index < 0) {
          skip(next());
          return {};
        }
        return read_field(rec, record.fields[static_cast<std::size_t>(index)]);
      });
      if (!ok) return ok;
    } else if (!is_empty_plain(e)) {
      return unexpected(yaml::invalid_type(shallow(e), record.expected));
    }
    out = std::move(rec);
    return {};
  }

  template <class R>
  Status read_field(R& rec, const Field<R>& f) {
    // Text keys accept any scalar's text as written, so `bind: 8080` gives "8080" here, while the
    // tree reading refuses the integer.
    auto value = follow(next());
    if (!value) return unexpected(std::move(value.error()));
    const Event& e = **value;
    switch (f.type) {
      case FT::Text:
        if (e.type != Event::Type::Scalar) return unexpected(yaml::invalid_type(shallow(e), "a string"));
        rec.*std::get<std::string R::*>(f.member) = e.value;
        return {};
      case FT::OptionalText: {
        if (e.type != Event::Type::Scalar) return unexpected(yaml::invalid_type(shallow(e), "a string"));
        auto& slot = rec.*std::get<std::optional<std::string> R::*>(f.member);
        // Only plain null spellings unset the value; a quoted "null" is kept as text.
        if (e.plain && yaml::is_null_text(e.value)) {
          slot.reset();
        } else {
          slot = e.value;
        }
        return {};
      }
      case FT::TextList: {
        auto& list = rec.*std::get<std::vector<std::string> R::*>(f.member);
        // "key:" with no value clears the list.
        if (is_empty_plain(e)) {
          list.clear();
          return {};
        }
        if (e.type != Event::Type::SequenceStart) return unexpected(yaml::invalid_type(shallow(e), "a sequence"));
        std::vector<std::string> items;
        for (;;) {
          const Event& raw = next();
          if (raw.type == Event::Type::SequenceEnd) break;
          auto item = follow(raw);
          if (!item) return unexpected(std::move(item.error()));
          // Each item, after any alias is followed, must be a scalar, so a nested sequence is
          // refused as "a string".
          if ((*item)->type != Event::Type::Scalar) return unexpected(yaml::invalid_type(shallow(**item), "a string"));
          items.push_back((*item)->value);
        }
        list = std::move(items);
        return {};
      }
      default:
        if (e.type != Event::Type::Scalar) {
          return unexpected(yaml::invalid_type(shallow(e), f.type == FT::Flag ? "a boolean" : number_type_name(f.type)));
        }
        // The event is resolved as in the tree, so a quoted "true" becomes a String and fails a
        // flag.
        return assign_resolved(rec, f, yaml::resolve_scalar(e));
    }
  }

  // events_ refers to the caller's vector, which must outlive the reader.
  const std::vector<Event>& events_;
  std::vector<Frame> frames_;
  // replayed_ counts events replayed through every alias in the reading, against
  // kMaxAliasExpansion.
  std::size_t replayed_ = 0;
};

// ---------------------------------------------------------------------------
// The tree reading: texts must be strings here, null stands for an empty
// section or list, and the first failure ends the reading.

template <class R>
Status tree_field(R& rec, const Field<R>& f, const Node& node) {
  // Here text keys take only String nodes: a plain 8080 resolves to UInt and is refused, and a
  // plain "null" to Null.
  const Node& n = yaml::untagged(node);
  switch (f.type) {
    case FT::Text:
      if (n.kind != Node::Kind::String) return unexpected(yaml::invalid_type(n, "a string"));
      rec.*std::get<std::string R::*>(f.member) = n.text;
      return {};
    case FT::OptionalText: {
      auto& slot = rec.*std::get<std::optional<std::string> R::*>(f.member);
      // Null, which also covers an empty value and "~", unsets the optional text.
      if (n.kind == Node::Kind::Null) {
        slot.reset();
      } else if (n.kind == Node::Kind::String) {
        slot = n.text;
      } else {
        return unexpected(yaml::invalid_type(n, "a string"));
      }
      return {};
    }
    case FT::TextList: {
      auto& list = rec.*std::get<std::vector<std::string> R::*>(f.member);
      if (n.kind == Node::Kind::Null) {
        list.clear();
        return {};
      }
      if (n.kind != Node::Kind::Sequence) return unexpected(yaml::invalid_type(n, "a sequence"));
      std::vector<std::string> items;
      for (const Node& item : n.items) {
        const Node& i = yaml::untagged(item);
        // Items are looked through their tags and must be strings, so an item written as plain yes
        // (a Bool) is refused.
        if (i.kind != Node::Kind::String) return unexpected(yaml::invalid_type(i, "a string"));
        items.push_back(i.text);
      }
      list = std::move(items);
      return {};
    }
    // Flags and numbers use the same checks as the direct reading.
    default: return assign_resolved(rec, f, n);
  }
}

// As in read_section, a fresh R{} replaces the built-in section, and a null value gives R's
// defaults. Keys not in the record are ignored.
template <class R>
Status tree_section(R& out, const Record<R>& record, const Node& node) {
  const Node& n = yaml::untagged(node);
  R rec{};
  if (n.kind == Node::Kind::Mapping) {
    for (const yaml::Entry& entry : n.entries) {
      const Node& key = yaml::untagged(entry.key);
      // Any key that is not a string fails the section, even one the record would otherwise
      // ignore.
      if (key.kind != Node::Kind::String) return unexpected(yaml::invalid_type(key, kExpectedKey));
      const int index = record.match(key.text);
      if (index < 0) continue;
      if (auto ok = tree_field(rec, record.fields[static_cast<std::size_t>(index)], entry.value); !ok) return ok;
    }
  } else if (n.kind != Node::Kind::Null) {
    return unexpected(yaml::invalid_type(n, record.expected));
  }
  out = std::move(rec);
  return {};
}

Result<Config, YamlError> tree_config(const Node& node) {
  const Node& n = yaml::untagged(node);
  Config config = Config::built_in();
  // A null root, such as an empty document, keeps the built-in configuration.
  if (n.kind == Node::Kind::Null) return config;
  if (n.kind != Node::Kind::Mapping) return unexpected(yaml::invalid_type(n, kExpectedConfig));
  for (const yaml::Entry& entry : n.entries) {
    const Node& key = yaml::untagged(entry.key);
    if (key.kind != Node::Kind::String) return unexpected(yaml::invalid_type(key, kExpectedKey));
    const int index = match_section(key.text);
    // Unknown sections are passed over without their values being looked at.
    if (index < 0) continue;
    auto ok = with_section(config, index, [&](auto& section, const auto& record) {
      return tree_section(section, record, entry.value);
    });
    if (!ok) return unexpected(std::move(ok.error()));
  }
  return config;
}

}  // namespace

Result<Config, YamlError> parse_config_yaml(std::string_view text) {
  auto parsed = yaml::parse_events(text);
  if (!parsed) return unexpected(std::move(parsed.error()));
  // The direct reading runs only on a complete event stream; when it succeeds, its result is
  // returned at once.
  if (!parsed->cut) {
    // A failure of the direct reading is discarded; the tree reading below produces the error that
    // is shown.
    if (auto direct = DirectReader(parsed->events).read()) return direct;
  }
  // Errors from building the tree, such as nesting past kMaxDepth, are returned before the cut is
  // considered.
  auto tree = yaml::build_tree(parsed->events);
  if (!tree) return unexpected(std::move(tree.error()));
  // Not reached for a cut text (see yaml::Events), but a tree built from
  // part of a text is no reading of it.
  if (parsed->cut) return unexpected(std::move(*parsed->cut));
  // Reached only when the direct reading failed, so the first failure found in the tree is what
  // the caller sees.
  return tree_config(*tree);
}

}  // namespace vellgard::config
