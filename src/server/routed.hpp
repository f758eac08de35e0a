#pragma once
// The routed path's own reply for the local-only route.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "server/forward.hpp"
#include "types/chat.hpp"

namespace vellgard::server {

// The routed path: the request pipeline, then the proxy's own reply for the
// local-only route, or the request with the processed messages to the
// remote API with its request id (x-vellgard-request-id from x-request-id).
// A pipeline failure is logged and the request as received is forwarded,
// without the request id.
boost::asio::awaitable<Reply> handle_routed_request(types::ChatCompletionRequest request,
                                                    std::optional<std::string> authorization, SharedState state);

// The proxy's fixed completion, compact with its keys in byte order:
// {"choices":[{"finish_reason":"stop","index":0,"message":{"content":"Task
// handled locally by VELLGARD.","role":"assistant"}}],"created":<created>,
// "id":"vellgard-local","model":<model>,"object":"chat.completion","usage":
// {"completion_tokens":8,"prompt_tokens":<S>,"total_tokens":<S+8>}}
std::string local_completion_body(std::string_view model, std::uint64_t prompt_estimate, std::uint64_t created);

// The system clock in whole seconds since the Unix epoch (0 before it).
std::uint64_t unix_seconds_now();

}  // namespace vellgard::server
