#pragma once
// Intents: what kind of help the latest user message asks for. Every routing
// choice rests on one, together with a confidence. `classify_fast` guesses it
// from fixed keyword lists without leaving the process; the model-based
// classifier fills the same record from the local model's reply.
#include <array>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "types/chat.hpp"

namespace vellgard::intent {

class Intent {
 public:
  // In index order; the index is used nowhere on the wire.
  enum Value : std::uint8_t { Shell, SimpleCode, Debug, Architecture, Exploration, Review, Meta, Vision, Unknown };
  static constexpr std::size_t kCount = 9;

  constexpr Intent() = default;
  constexpr Intent(Value value) : value_(value) {}  // implicit: `Intent i = Intent::Shell;`

  constexpr Value value() const { return value_; }
  // The upper-case name ("SHELL", "SIMPLE_CODE", ...): what log lines print
  // and what configured intent lists are compared with. A static text.
  constexpr std::string_view name() const { return kNames[value_]; }

  // Upper-cases `name` with the full Unicode mapping, then compares it byte
  // for byte with the names of the eight known intents and with
  // "SIMPLECODE" (SimpleCode). Anything else gives Unknown: "UNKNOWN"
  // itself, the empty text, names with blanks around them. Never fails.
  static Intent from_name(std::string_view name);

  constexpr bool operator==(const Intent&) const = default;

 private:
  static constexpr std::array<std::string_view, kCount> kNames = {
      "SHELL", "SIMPLE_CODE", "DEBUG", "ARCHITECTURE", "EXPLORATION", "REVIEW", "META", "VISION", "UNKNOWN"};
  Value value_ = Unknown;
};

// Writes the name (test output).
std::ostream& operator<<(std::ostream& os, Intent intent);

// The result of every classifier.
struct IntentClassification {
  Intent intent;
  // Not clamped: the model-based classifier can give values outside 0..1.
  float confidence = 0.0f;
  std::string reasoning;
  // The keyword classifier always leaves it absent.
  std::optional<std::string> sub_intent;

  bool operator==(const IntentClassification&) const = default;
};

// The keyword classifier, a pure function. Takes the latest user message,
// lower-cases its text once, and tests eight fixed keyword lists in a fixed
// order: the earliest list with a keyword anywhere in the text (also inside
// longer words) decides the intent, confidence and reasoning. Without a user
// message, or when its content is the empty text or an empty part list:
// Unknown, 0.3, "No user message found"; without any hit: Unknown, 0.3, "No
// patterns matched, using default".
IntentClassification classify_fast(std::span<const types::ChatMessage> messages);

}  // namespace vellgard::intent
