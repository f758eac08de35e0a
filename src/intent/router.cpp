/*
 * Turns an intent classification into a route. The constructor reads the two explicit intent lists
 * once into per-intent flags. `decide` then checks these flags, then the confidence threshold with
 * a choice per intent, then the uncertain fallback, and logs one debug line for the branch it
 * takes. `float_text` formats the confidence for the low-confidence lines.
 */
#include "intent/router.hpp"

#include <charconv>
#include <cmath>
#include <ostream>

#include "platform/log/log.hpp"
#include "platform/text/ascii.hpp"

namespace vellgard::intent {
namespace {

constexpr std::string_view kTarget = "vellgard::intent";

// The shortest decimal text that reads back as the same 32-bit float, laid
// out in fixed notation whatever the magnitude: the fewest significant
// digits, padded with zeros (0.3, 0.75, 0, 1, 0.00001, 100000000000000000000,
// NaN, inf, -inf). {fmt}'s "{}" would switch to an exponent for large and
// small values and spell NaN "nan"; std::to_chars in fixed notation would
// print the exact digits of a large value (100000002004087734272).
std::string float_text(float value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buf[32];
  // Scientific notation gives the shortest digits that read back as the same float, for example
  // 0.75 as "7.5e-01". The code below only moves the decimal point within those digits.
  const auto sci = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view text(buf, static_cast<std::size_t>(sci.ptr - buf));  // -d.ddde+XX
  const std::size_t e = text.find('e');
  std::string_view mantissa = text.substr(0, e);
  int exponent = 0;
  // The exponent sign is skipped when it is '+', because from_chars does not accept a leading
  // plus.
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(), exponent);

  std::string out;
  if (mantissa.starts_with('-')) {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  if (digits == "0") return out + "0";
  // For a negative exponent the digits follow "0." and -exponent-1 zeros. For example, 1e-05 gives
  // digits "1" and exponent -5, so the result is "0." plus four zeros plus "1", which is 0.00001.
  if (exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  } else if (digits.size() <= static_cast<std::size_t>(exponent) + 1) {
    out += digits;
    out.append(static_cast<std::size_t>(exponent) + 1 - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(exponent) + 1);
    out += '.';
    out.append(digits, static_cast<std::size_t>(exponent) + 1);
  }
  return out;
}

// The lower-case names, for matching configured names without regard to
// ASCII letter case.
std::array<std::string, Intent::kCount> lower_names() {
  std::array<std::string, Intent::kCount> out;
  for (std::size_t i = 0; i < Intent::kCount; ++i) {
    out[i] = platform::text::ascii_lowered(Intent(static_cast<Intent::Value>(i)).name());
  }
  return out;
}

std::array<bool, Intent::kCount> named_in(const std::vector<std::string>& entries) {
  // Built once, on the first call.
  static const std::array<std::string, Intent::kCount> names = lower_names();
  std::array<bool, Intent::kCount> out{};
  for (const std::string& entry : entries) {
    for (std::size_t i = 0; i < Intent::kCount; ++i) {
      // Each intent an entry names is flagged, including Unknown. Repeated entries change nothing,
      // and entries that name no intent are ignored.
      if (platform::text::ascii_equals_lower(entry, names[i])) out[i] = true;
    }
  }
  return out;
}

}  // namespace

std::ostream& operator<<(std::ostream& os, Route route) { return os << route.name(); }

// `named_in` reads the member `routing_`, not the moved-from parameter. This works only while
// `routing_` is declared before both flag arrays.
IntentRouter::IntentRouter(config::RoutingConfig routing, llm::LlmClient client)
    : routing_(std::move(routing)),
      client_(std::move(client)),
      local_only_(named_in(routing_.local_only_intents)),
      remote_only_(named_in(routing_.remote_only_intents)) {}

Route IntentRouter::decide(const IntentClassification& classification) const {
  const Intent intent = classification.intent;
  const std::string_view name = intent.name();
  // The local-only list is checked first, so an intent named in both lists routes LocalOnly.
  if (local_only_[intent.value()]) {
    VG_DEBUG(kTarget, "Routing: {} -> LOCAL_ONLY (explicit)", name);
    return Route::LocalOnly;
  }
  if (remote_only_[intent.value()]) {
    VG_DEBUG(kTarget, "Routing: {} -> REMOTE_ONLY (explicit)", name);
    return Route::RemoteOnly;
  }
  const float c = classification.confidence;
  // A NaN confidence fails this comparison, so it takes the low-confidence path.
  if (c >= routing_.confidence_threshold) {
    switch (intent.value()) {
      case Intent::Shell:
      case Intent::Meta:
        VG_DEBUG(kTarget, "Routing: {} -> LOCAL_ONLY (high confidence)", name);
        return Route::LocalOnly;
      case Intent::SimpleCode:
      case Intent::Debug:
      case Intent::Review:
      case Intent::Vision:
        VG_DEBUG(kTarget, "Routing: {} -> LOCAL_THEN_REMOTE", name);
        return Route::LocalThenRemote;
      case Intent::Architecture:
      case Intent::Exploration:
        VG_DEBUG(kTarget, "Routing: {} -> REMOTE_ONLY", name);
        return Route::RemoteOnly;
      // Unknown leaves the switch and is routed by the fallback setting below.
      case Intent::Unknown:
        break;
    }
    if (routing_.uncertain_fallback_to_remote) {
      VG_DEBUG(kTarget, "Routing: UNKNOWN -> REMOTE_ONLY (uncertain fallback)");
      return Route::RemoteOnly;
    }
    VG_DEBUG(kTarget, "Routing: UNKNOWN -> LOCAL_THEN_REMOTE");
    return Route::LocalThenRemote;
  }
  if (routing_.uncertain_fallback_to_remote) {
    VG_DEBUG(kTarget, "Routing: {} ({}) -> REMOTE_ONLY (low confidence fallback)", name, float_text(c));
    return Route::RemoteOnly;
  }
  VG_DEBUG(kTarget, "Routing: {} ({}) -> LOCAL_THEN_REMOTE (low confidence)", name, float_text(c));
  return Route::LocalThenRemote;
}

}  // namespace vellgard::intent
