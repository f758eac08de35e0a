/*
 * Answers the models, health and chat-completions routes. The chat handler reads the body and
 * tests the headers without waiting. take_way then picks one coroutine before anything is awaited,
 * and as_response awaits it, turning an AppError into that error's own reply. A body refusal skips
 * the counter and the log line and comes back through ready. passes_fast_local_test and
 * local_budget decide whether a request can go to the local model after its messages are trimmed
 * to three quarters of the local context.
 */
#include "server/handlers.hpp"

#include "intent/intent.hpp"
#include "platform/json/value.hpp"
#include "platform/json/writer.hpp"
#include "platform/log/log.hpp"
#include "server/chat_request.hpp"
#include "server/forward.hpp"
#include "server/routed.hpp"
#include "server/stream.hpp"
#include "server/trim.hpp"

namespace vellgard::server {

namespace json = platform::json;
using platform::net::Response;

namespace {

constexpr std::string_view kLogTarget = "vellgard::server";

// Always status 200; set rather than add, so only one content-type is kept.
Response json_reply(std::string body) {
  Response response;
  response.status = 200;
  response.headers.set("content-type", "application/json");
  response.body = std::move(body);
  return response;
}

Response json_reply(const json::Value& value) { return json_reply(json::to_string(value)); }

}  // namespace

Response list_models_handler(const AppState& state) {
  json::Object model;
  model.set("id", json::Value(state.config.llm.model));
  model.set("object", json::Value("model"));
  // A fixed value, the same on every call.
  model.set("created", json::Value(std::uint64_t{1'700'000'000}));
  model.set("owned_by", json::Value("vellgard"));

  json::Array data;
  data.emplace_back(std::move(model));
  json::Object list;
  list.set("object", json::Value("list"));
  list.set("data", json::Value(std::move(data)));
  return json_reply(json::Value(std::move(list)));
}

// Health checks poll this all day and the body never changes: it is
// written once.
Response health_handler() {
  // Built on the first call; the language serializes concurrent first calls to a function-local
  // static.
  static const std::string body = [] {
    json::Object o;
    o.set("status", json::Value("healthy"));
    o.set("service", json::Value("vellgard"));
    o.set("version", json::Value(kVersion));
    return json::to_string(json::Value(std::move(o)));
  }();
  // The overload takes its string by value, so each reply gets a copy and the static is never
  // moved from.
  return json_reply(body);
}

namespace {

// The way a request takes, chosen before anything is awaited. A plain
// function: the chosen coroutine owns its arguments, and the frame that
// waits for it (as_response) holds only the reply.
boost::asio::awaitable<Reply> take_way(types::ChatCompletionRequest request, std::optional<std::string> authorization,
                                       bool bypass, const SharedState& state) {
  // The order of tests is the order of precedence: streaming wins over bypass, bypass over the
  // model name, the model name over the fast test.
  if (request.stream.value_or(false)) return handle_stream_request(std::move(request), std::move(authorization), state);
  if (bypass) return forward_bypass(std::move(request), std::move(authorization), *state);
  const auto& config = state->config;
  const intent::IntentClassification classification = intent::classify_fast(request.messages);
  // A request that names the local model goes there with all its messages and without its
  // authorization.
  if (request.model == config.llm.model) return complete_with_local_llm(*state, std::move(request));
  // A failed test sends the request, untouched, down the routed path.
  if (!passes_fast_local_test(config, classification)) {
    return handle_routed_request(std::move(request), std::move(authorization), state);
  }
  const std::size_t received = request.messages.size();
  std::vector<types::ChatMessage> trimmed =
      trim_messages_to_budget(std::move(request.messages), local_budget(config.llm.max_context));
  // Trimming that keeps no message sends the request down the routed path instead of to the local
  // model.
  if (trimmed.empty()) {
    VG_INFO(kLogTarget,
            "Fast routing (non-stream): intent={} conf={:.2f} — all {} messages exceed local budget, falling back",
            classification.intent.name(), classification.confidence, received);
    return handle_routed_request(std::move(request), std::move(authorization), state);
  }
  VG_INFO(kLogTarget, "Fast routing (non-stream): intent={} conf={:.2f} → local LLM, messages {}/{}",
          classification.intent.name(), classification.confidence, trimmed.size(), received);
  request.messages = std::move(trimmed);
  // Rewritten so the local endpoint receives its own model name whatever the client asked for.
  request.model = config.llm.model;
  return complete_with_local_llm(*state, std::move(request));
}

boost::asio::awaitable<Response> as_response(boost::asio::awaitable<Reply> way) {
  Reply reply = co_await std::move(way);
  // Every failure of a way is answered here, so the handler itself never fails.
  if (!reply) co_return std::move(reply.error()).to_response();
  co_return std::move(*reply);
}

// Wraps an already built reply so both branches of the handler return the same awaitable type.
boost::asio::awaitable<Response> ready(Response response) { co_return response; }

}  // namespace

boost::asio::awaitable<Response> chat_completions_handler(const SharedState& state,
                                                          const platform::net::Request& http_request) {
  auto extracted = extract_chat_request(http_request);
  // A refused body is not counted as processed and is not logged.
  if (!extracted) return ready(std::move(extracted.error()));
  // Read in place and moved once, into the way that owns it.
  types::ChatCompletionRequest& request = *extracted;

  std::optional<std::string> authorization = authorization_value(http_request.headers);
  // Counted only once the body has been read into a request.
  state->requests_processed->write([](std::uint64_t& n) { ++n; });
  const bool bypass = bypass_flag(http_request.headers);
  VG_INFO(kLogTarget, "Chat completion request: model={}, messages={}, stream={}, bypass={}", request.model,
          request.messages.size(), request.stream.value_or(false), bypass);
  // Calling take_way here creates the chosen coroutine; the request and authorization are moved
  // into it.
  return as_response(take_way(std::move(request), std::move(authorization), bypass, state));
}

bool passes_fast_local_test(const config::Config& config, const intent::IntentClassification& classification) {
  const auto& intents = config.routing.fast_local_intents;
  // An empty list fails the test at once; the threshold is inclusive, so a confidence equal to it
  // passes.
  return !intents.empty() && intent_in_list(intents, classification.intent) &&
         classification.confidence >= config.routing.confidence_threshold;
}

std::uint64_t local_budget(std::uint64_t max_context) {
  // Three quarters, rounded down, without overflowing for any value.
  return max_context / 4 * 3 + max_context % 4 * 3 / 4;
}

}  // namespace vellgard::server
