#pragma once
// Which events are written: a list of directives read from text such as
// "warn,vellgard::server=debug".
//
// Grammar: directives separated by commas, blanks around each one ignored,
// empty ones skipped. A directive is a level word (trace, debug, info, warn,
// error, off; any letter case) that sets the default for every target, a
// `target=level` pair that applies to the target and every target below it
// ("vellgard" covers "vellgard::server" but not "vellgardx"), or a bare
// target that enables every level for it. The longest matching target
// decides; events no directive covers are off. A later directive for the
// same target replaces an earlier one.
#include "platform/log/log.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellgard::platform::log {

class Filter {
 public:
  // A filter without directives: nothing is enabled.
  Filter() = default;

  // Reads `text`; when any directive does not parse, the result is the
  // filter read from "info" (no message says so, by design).
  static Filter parse(std::string_view text);
  // Same reading without the fall-back.
  static std::optional<Filter> try_parse(std::string_view text);

  bool enabled(Level level, std::string_view target) const noexcept {
    const int l = static_cast<int>(level);
    if (l < min_level_) return false;
    for (const Directive& d : directives_) {
      if (covers(d.target, target)) return l >= d.min_level;
    }
    return l >= default_min_level_;
  }

  // The most detailed level any target has enabled, or nothing when the
  // filter lets nothing through. Events below it are off for every target.
  std::optional<Level> max_level() const noexcept {
    if (min_level_ >= kOff) return std::nullopt;
    return static_cast<Level>(min_level_);
  }

  // Levels are ordered Trace < Debug < ... < Error; "off" is one past Error.
  static constexpr int kOff = static_cast<int>(Level::Error) + 1;

 private:
  struct Directive {
    std::string target;
    int min_level;  // least severe level written; kOff for none
  };

  static bool covers(std::string_view directive, std::string_view target) noexcept {
    if (target.size() < directive.size() || target.compare(0, directive.size(), directive) != 0) {
      return false;
    }
    return target.size() == directive.size() ||
           (target.size() >= directive.size() + 2 && target[directive.size()] == ':' &&
            target[directive.size() + 1] == ':');
  }

  std::vector<Directive> directives_;  // longest target first
  int default_min_level_ = kOff;
  int min_level_ = kOff;  // smallest of all thresholds, for the fast refusal
};

}  // namespace vellgard::platform::log
