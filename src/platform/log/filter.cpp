/*
 * Reads a filter text into a Filter. try_parse() splits the text at commas, trims each item and
 * treats it as a level word, a bare target or a target=level pair, refusing the whole text at the
 * first bad item. It then folds repeated targets together, orders the directives for
 * Filter::enabled() and works out the smallest threshold for the quick refusal.
 */
#include "platform/log/filter.hpp"

#include <algorithm>

#include "platform/text/ascii.hpp"

namespace vellgard::platform::log {
namespace {

std::string_view trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// The threshold a level word stands for, or nothing when it is no level.
std::optional<int> level_word(std::string_view word) {
  // A word's index is its threshold, so the words follow Level order with "off" last.
  static constexpr std::string_view kWords[] = {"trace", "debug", "info", "warn", "error", "off"};
  for (int i = 0; i < 6; ++i) {
    if (text::ascii_equals_lower(word, kWords[i])) return i;
  }
  return std::nullopt;
}

// Targets are module paths: identifiers joined by "::".
bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == ':' || c == '-';
  });
}

}  // namespace

std::optional<Filter> Filter::try_parse(std::string_view text) {
  Filter f;
  std::vector<Directive> found;  // in text order
  while (true) {
    const std::size_t comma = text.find(',');
    // Without a comma, substr takes the rest of the text.
    const std::string_view item = trim(text.substr(0, comma));
    if (!item.empty()) {
      const std::size_t eq = item.find('=');
      if (eq == std::string_view::npos) {
        if (auto level = level_word(item)) {
          f.default_min_level_ = *level;
        } else if (valid_target(item)) {
          found.push_back({std::string(item), static_cast<int>(Level::Trace)});
        } else {
          return std::nullopt;
        }
      } else {
        const std::string_view target = item.substr(0, eq);
        const auto level = level_word(item.substr(eq + 1));
        // An empty target or an unknown level word, as in "=debug" or "x=", refuses the whole
        // text.
        if (!valid_target(target) || !level) return std::nullopt;
        found.push_back({std::string(target), *level});
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }

  // A repeated target keeps its first place but takes the last level: "a=warn,a=debug" leaves one
  // "a" at debug.
  for (Directive& d : found) {
    auto same = std::find_if(f.directives_.begin(), f.directives_.end(),
                             [&](const Directive& e) { return e.target == d.target; });
    if (same != f.directives_.end()) {
      same->min_level = d.min_level;
    } else {
      f.directives_.push_back(std::move(d));
    }
  }
  // Longest first, so the first directive that covers a target in enabled() is the longest match.
  std::stable_sort(f.directives_.begin(), f.directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });

  // For "warn,x=debug", min_level_ comes out as debug, below the default of warn.
  f.min_level_ = f.default_min_level_;
  for (const Directive& d : f.directives_) f.min_level_ = std::min(f.min_level_, d.min_level);
  return f;
}

Filter Filter::parse(std::string_view text) {
  if (auto f = try_parse(text)) return std::move(*f);
  // "info" always parses, so dereferencing the result is sound.
  return *try_parse("info");
}

}  // namespace vellgard::platform::log
