#pragma once
// The routing decision and the model-based classification.
//
// `IntentRouter::decide` turns a classification into a route from the
// `routing` section alone and writes one DEBUG line of target
// "vellgard::intent" per call, naming the branch taken. `classify` asks the
// local model for a classification; `parse_classification` cuts a JSON
// value out of the model's reply text and reads four keys from it, each
// with a default.
#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "error/app_error.hpp"
#include "intent/intent.hpp"
#include "llm/llm_client.hpp"
#include "platform/result.hpp"
#include "types/chat.hpp"

namespace vellgard::intent {

class Route {
 public:
  enum Value : std::uint8_t { LocalOnly, LocalThenRemote, RemoteOnly };

  constexpr Route() = default;
  constexpr Route(Value value) : value_(value) {}  // implicit: `Route r = Route::LocalOnly;`

  constexpr Value value() const { return value_; }
  // The text form: "local_only", "local_then_remote", "remote_only".
  constexpr std::string_view name() const { return kNames[value_]; }

  constexpr bool operator==(const Route&) const = default;

 private:
  static constexpr std::array<std::string_view, 3> kNames = {"local_only", "local_then_remote", "remote_only"};
  Value value_ = RemoteOnly;
};

// Writes the name (test output).
std::ostream& operator<<(std::ostream& os, Route route);

// The fixed classifier prompt (872 bytes, 16 lines) and the system text of
// every classification request.
extern const std::string_view kClassifierPrompt;
extern const std::string_view kClassifierSystemText;

class IntentRouter {
 public:
  // Keeps the copy of the routing section for the life of the router.
  IntentRouter(config::RoutingConfig routing, llm::LlmClient client);

  // 1. an entry of local-only-intents names the intent: LocalOnly;
  // 2. else one of remote-only-intents: RemoteOnly;
  // 3. else, at or above the threshold, by intent (Shell, Meta local;
  //    SimpleCode, Debug, Review, Vision local-then-remote; Architecture,
  //    Exploration remote; Unknown by uncertain-fallback-to-remote);
  // 4. else by uncertain-fallback-to-remote.
  // Names match ignoring ASCII letter case; NaN is never confident.
  Route decide(const IntentClassification& classification) const;

  // Classifies by the latest user message with the local model: Unknown,
  // confidence 0, "No user message found" without a call when there is no
  // user message or its content is empty. Failures of the call (Http,
  // Timeout, Llm) come back unchanged; an unreadable reply is Intent.
  // `messages` must stay alive until the call has ended.
  boost::asio::awaitable<Result<IntentClassification, AppError>> classify(
      std::span<const types::ChatMessage> messages) const;

  // Reads a classification from a reply text; Intent error
  // "Failed to parse intent classification: {}" when no JSON value can be
  // read from the candidate cut out of the text.
  static Result<IntentClassification, AppError> parse_classification(std::string_view reply);

  const config::RoutingConfig& routing() const { return routing_; }
  const llm::LlmClient& client() const { return client_; }

 private:
  config::RoutingConfig routing_;
  llm::LlmClient client_;
  // Indexed by intent: some entry of the explicit list names it. Built once
  // from the copy above, so that a decision compares no text.
  std::array<bool, Intent::kCount> local_only_{};
  std::array<bool, Intent::kCount> remote_only_{};
};

// The request text sent for a user text: the prompt, two line feeds,
// "User request:", a line feed and the user text unchanged.
std::string classification_request_text(std::string_view user_text);

}  // namespace vellgard::intent
