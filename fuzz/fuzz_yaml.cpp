// Reads arbitrary bytes as a configuration text: the records straight from
// the parser's events and, when that fails, the generic tree with its merge
// keys. The tree is also built for every text the parser takes, so that its
// code runs even where the direct reading succeeds. Any text must end in a
// configuration or in an error with a message, and the same text must end
// the same way twice.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string_view>

#include "config/yaml.hpp"
#include "config/yaml_internal.hpp"

namespace {

using vellgard::config::Config;
using vellgard::config::YamlError;

// A NaN float is not equal to itself: the configurations agree when the
// same floats are NaN and everything else is equal.
bool same(Config a, Config b) {
  float* af[] = {&a.llm.temperature, &a.llm.top_p, &a.llm.repeat_penalty, &a.routing.confidence_threshold,
                 &a.image_pipeline.ocr_fallback_threshold, &a.cache.similarity_threshold};
  float* bf[] = {&b.llm.temperature, &b.llm.top_p, &b.llm.repeat_penalty, &b.routing.confidence_threshold,
                 &b.image_pipeline.ocr_fallback_threshold, &b.cache.similarity_threshold};
  for (std::size_t i = 0; i < std::size(af); ++i) {
    if (std::isnan(*af[i]) != std::isnan(*bf[i])) return false;
    if (std::isnan(*af[i])) *af[i] = *bf[i] = 0;
  }
  return a == b;
}

void check_error(const YamlError& e) {
  if (e.message.empty()) std::abort();
  if (e.position && (e.position->line == 0 || e.position->column == 0)) std::abort();
  if (e.path && e.path->empty()) std::abort();
  if (e.debug().empty() || e.display().empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto first = vellgard::config::parse_config_yaml(text);
  if (!first) check_error(first.error());
  const auto second = vellgard::config::parse_config_yaml(text);
  if (first.has_value() != second.has_value()) std::abort();
  if (first ? !same(*first, *second) : !(first.error() == second.error())) std::abort();

  namespace yaml = vellgard::config::yaml;
  const auto events = yaml::parse_events(text);
  if (!events) {
    // A text the parser refuses is refused by the reading with that error.
    if (first || !(first.error() == events.error())) std::abort();
    return 0;
  }
  if (events->events.empty() || events->events.back().type != yaml::Event::Type::StreamEnd) std::abort();
  const auto tree = yaml::build_tree(events->events);
  if (!tree) {
    check_error(tree.error());
  } else if (events->cut) {
    // A text cut at the parser's nesting bound nests past the tree's limit
    // before the cut, so its tree can never be complete.
    std::abort();
  }
  return 0;
}
