#pragma once
// The handlers behind the router's four routes. They take the shared state
// (never copied per request) and return a complete reply; none of them
// fails: /v1/models, /health and /stats always answer 200 with a compact
// JSON body whose object members are in ascending byte order of the keys.
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "platform/net/body_stream.hpp"
#include "intent/intent.hpp"
#include "server/app_state.hpp"

namespace vellgard::server {

// {"data":[{"created":1700000000,"id":<llm.model>,"object":"model","owned_by":"vellgard"}],"object":"list"}
platform::net::Response list_models_handler(const AppState& state);

// {"service":"vellgard","status":"healthy","version":"0.1.0"}
platform::net::Response health_handler();

// /v1/chat/completions: reads the body (or answers its refusal), counts and
// logs the request, then takes one of five ways: streaming, bypass, the
// local model by name, the local model by the fast local routing test, or
// the routed path. A failure of any way is answered as its JSON error reply.
// The request is read before this returns; the handle of the state must
// outlive the reply's coroutine (the router's own does).
boost::asio::awaitable<platform::net::Response> chat_completions_handler(
    const std::shared_ptr<const AppState>& state, const platform::net::Request& request);

// The fast local routing test: the configured fast-local intents name the
// classification's intent and its confidence reaches the threshold.
bool passes_fast_local_test(const config::Config& config, const intent::IntentClassification& classification);

// The local model's token budget: three quarters of its context, rounded down.
std::uint64_t local_budget(std::uint64_t max_context);

inline constexpr const char* kVersion = "0.1.0";

}  // namespace vellgard::server
