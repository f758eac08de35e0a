#pragma once
// The handlers behind the router's four routes. They take the shared state
// (never copied per request) and return a complete reply; none of them
// fails: /v1/models, /health and /stats always answer 200 with a compact
// JSON body whose object members are in ascending byte order of the keys.
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "platform/net/http.hpp"
#include "server/app_state.hpp"

namespace vellgard::server {

// {"data":[{"created":1700000000,"id":<llm.model>,"object":"model","owned_by":"vellgard"}],"object":"list"}
platform::net::Response list_models_handler(const AppState& state);

// {"service":"vellgard","status":"healthy","version":"0.1.0"}
platform::net::Response health_handler();

// /v1/chat/completions. Until the request paths are in place it answers 501
// "Not Implemented" (plain text): a chat request is never answered as if it
// had been served.
boost::asio::awaitable<platform::net::Response> chat_completions_handler(std::shared_ptr<const AppState> state,
                                                                         platform::net::Request request);

inline constexpr const char* kVersion = "0.1.0";

}  // namespace vellgard::server
