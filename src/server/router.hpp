#pragma once
// The router: one handler for the HTTP server, made of a CORS layer around
// four routes matched on the path without its query:
//   /v1/chat/completions, /v1/models, /health, /stats  (every method)
//   anything else                                       404, empty body
// The CORS layer answers every OPTIONS request itself (any path, any
// headers): 200, empty body, allow-origin "*", allow-methods
// "GET,POST,OPTIONS", allow-headers "*" and vary. Every other reply gets
// allow-origin "*" and vary added.
#include <memory>

#include "platform/net/body_stream.hpp"
#include "server/app_state.hpp"

namespace vellgard::server {

inline constexpr const char* kVary = "origin, access-control-request-method, access-control-request-headers";

platform::net::Handler make_router(std::shared_ptr<const AppState> state);

}  // namespace vellgard::server
