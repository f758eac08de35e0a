// The generic YAML tree of the second reading: every node of the text is
// built (values of unknown keys included), repeated keys, undefined aliases,
// deep nesting and a second document are refused, then merge keys applied.
#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "config/yaml_internal.hpp"
#include "platform/text/text.hpp"

namespace vellgard::config::yaml {
namespace {

YamlError plain_error(std::string message) {
  YamlError e;
  e.message = std::move(message);
  return e;
}

YamlError error_at(std::string message, Mark mark) {
  YamlError e = plain_error(std::move(message));
  e.position = mark;
  return e;
}

std::string key_text(const Node& key) {
  const Node& k = untagged(key);
  switch (k.kind) {
    case Node::Kind::String: return k.text;
    case Node::Kind::Null: return "null";
    case Node::Kind::Bool: return k.boolean ? "true" : "false";
    case Node::Kind::Int: return fmt::format("{}", k.int_value);
    case Node::Kind::UInt: return fmt::format("{}", k.uint_value);
    case Node::Kind::Float: return float_text(k.float_value);
    default: return "?";
  }
}

std::string duplicate_message(const Node& key, Mark first) {
  const Node& k = untagged(key);
  std::string which;
  switch (k.kind) {
    case Node::Kind::String: which = "with key " + platform::text::debug_quote(k.text) + " "; break;
    case Node::Kind::Null: which = "with null key "; break;
    case Node::Kind::Bool: which = fmt::format("with key `{}` ", k.boolean); break;
    case Node::Kind::Int:
    case Node::Kind::UInt:
    case Node::Kind::Float: which = "with key " + key_text(k) + " "; break;
    default: break;
  }
  return fmt::format("duplicate entry {}(first defined at line {} column {})", which, first.line, first.column);
}

Node wrap(const Event& e, Node n) {
  if (!is_custom_tag(e.tag)) return n;
  Node tagged;
  tagged.kind = Node::Kind::Tagged;
  tagged.text = e.tag;
  tagged.mark = n.mark;
  tagged.items.push_back(std::move(n));
  return tagged;
}

class TreeBuilder {
 public:
  explicit TreeBuilder(const std::vector<Event>& events) : events_(events) {}

  Result<Node, YamlError> document() {
    std::size_t i = 1;  // past the stream start
    if (events_[i].type == Event::Type::StreamEnd) return Node{};
    ++i;  // document start
    auto root = node(i, 0, std::string(), false);
    if (!root) return root;
    ++i;  // document end
    if (i < events_.size() && events_[i].type == Event::Type::DocumentStart) {
      return unexpected(plain_error("deserializing from YAML containing more than one document is not supported"));
    }
    return root;
  }

 private:
  // `merge_source`: the node is the value of a merge key or an item of
  // such a value; a recursive alias there is the merge's error to report.
  Result<Node, YamlError> node(std::size_t& i, int depth, const std::string& path, bool merge_source) {
    const Event& e = events_[i++];
    switch (e.type) {
      case Event::Type::Alias: {
        if (e.target == Event::Target::Undefined) {
          return unexpected(error_at(fmt::format("reference to non existing anchor [{}]", e.anchor), e.mark));
        }
        if (e.target == Event::Target::Open) {
          // Expanding it would never end; outside a merge it reads as the
          // nesting that it would build.
          if (!merge_source) return unexpected(error_at("recursion limit exceeded", e.mark));
          Node n;
          n.kind = Node::Kind::RecursiveAlias;
          n.mark = e.mark;
          return n;
        }
        expanded_ += e.target_end - e.target_begin;
        if (expanded_ > kMaxAliasExpansion) {
          return unexpected(error_at(
              fmt::format("YAML budget exceeded: more than {} events repeated through aliases", kMaxAliasExpansion),
              e.mark));
        }
        std::size_t j = e.target_begin;
        auto target = node(j, depth, path, merge_source);
        // The node occurs where the alias is written: a repeated key given
        // by an alias is reported there, not at its anchor.
        if (target) target->mark = e.mark;
        return target;
      }
      case Event::Type::Scalar: return wrap(e, resolve_scalar(e));
      case Event::Type::SequenceStart: {
        if (depth >= kMaxDepth) return unexpected(error_at("recursion limit exceeded", e.mark));
        Node seq;
        seq.kind = Node::Kind::Sequence;
        seq.mark = e.mark;
        while (events_[i].type != Event::Type::SequenceEnd) {
          auto item = node(i, depth + 1, fmt::format("{}[{}]", path, seq.items.size()), merge_source);
          if (!item) return item;
          seq.items.push_back(std::move(*item));
        }
        ++i;
        return wrap(e, std::move(seq));
      }
      case Event::Type::MappingStart: {
        if (depth >= kMaxDepth) return unexpected(error_at("recursion limit exceeded", e.mark));
        Node map;
        map.kind = Node::Kind::Mapping;
        map.mark = e.mark;
        std::unordered_map<std::string, Mark> seen;
        while (events_[i].type != Event::Type::MappingEnd) {
          auto key = node(i, depth + 1, path, false);
          if (!key) return key;
          auto [it, fresh] = seen.emplace(identity(*key), key->mark);
          if (!fresh) {
            YamlError dup = error_at(duplicate_message(*key, it->second), key->mark);
            if (!path.empty()) dup.path = path;
            return unexpected(std::move(dup));
          }
          const Node& k = untagged(*key);
          const bool merge = k.kind == Node::Kind::String && k.text == "<<";
          std::string child = path.empty() ? key_text(*key) : path + "." + key_text(*key);
          auto value = node(i, depth + 1, child, merge);
          if (!value) return value;
          map.entries.push_back(Entry{std::move(*key), std::move(*value)});
        }
        ++i;
        return wrap(e, std::move(map));
      }
      default: return unexpected(error_at("unexpected event", e.mark));
    }
  }

  const std::vector<Event>& events_;
  std::size_t expanded_ = 0;
};

Status apply_merges(Node& n);

// Adds the entries of `source` that `map` does not have yet, in order.
Status merge_from(Node& map, std::unordered_set<std::string>& have, Node& source) {
  if (auto ok = apply_merges(source); !ok) return ok;
  for (Entry& e : source.entries) {
    if (have.insert(identity(e.key)).second) map.entries.push_back(std::move(e));
  }
  return {};
}

// Replaces a mapping's merge key by the entries it brings. An entry of the
// mapping itself always wins; of the mappings in a merge sequence the later
// one wins, so they are merged from the last to the first.
Status merge_keys_of(Node& map) {
  auto it = std::find_if(map.entries.begin(), map.entries.end(), [](const Entry& e) {
    const Node& k = untagged(e.key);
    return k.kind == Node::Kind::String && k.text == "<<";
  });
  if (it == map.entries.end()) return {};
  Node source = std::move(it->value);
  map.entries.erase(it);
  std::unordered_set<std::string> have;
  for (const Entry& e : map.entries) have.insert(identity(e.key));

  switch (source.kind) {
    case Node::Kind::Mapping: return merge_from(map, have, source);
    case Node::Kind::Sequence:
      for (std::size_t k = source.items.size(); k-- > 0;) {
        Node& item = source.items[k];
        switch (item.kind) {
          case Node::Kind::Mapping:
            if (auto ok = merge_from(map, have, item); !ok) return ok;
            break;
          case Node::Kind::Tagged: return unexpected(plain_error("unexpected tagged value in merge"));
          case Node::Kind::Sequence:
            return unexpected(plain_error("expected a mapping for merging, but found sequence"));
          case Node::Kind::RecursiveAlias: return unexpected(plain_error("encountered recursive merge alias"));
          default: return unexpected(plain_error("expected a mapping for merging, but found scalar"));
        }
      }
      return {};
    case Node::Kind::Tagged: return unexpected(plain_error("unexpected tagged value in merge"));
    case Node::Kind::RecursiveAlias: return unexpected(plain_error("encountered recursive merge alias"));
    default: return unexpected(plain_error("expected a mapping or list of mappings for merging, but found scalar"));
  }
}

Status apply_merges(Node& n) {
  switch (n.kind) {
    case Node::Kind::Mapping:
      if (auto ok = merge_keys_of(n); !ok) return ok;
      for (Entry& e : n.entries) {
        if (auto ok = apply_merges(e.value); !ok) return ok;
      }
      return {};
    case Node::Kind::Sequence:
    case Node::Kind::Tagged:
      for (Node& item : n.items) {
        if (auto ok = apply_merges(item); !ok) return ok;
      }
      return {};
    default: return {};
  }
}

}  // namespace

Result<Node, YamlError> build_tree(const std::vector<Event>& events) {
  auto root = TreeBuilder(events).document();
  if (!root) return root;
  if (auto ok = apply_merges(*root); !ok) return unexpected(std::move(ok.error()));
  return root;
}

}  // namespace vellgard::config::yaml
