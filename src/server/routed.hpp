#pragma once
// The routed path's own reply for the local-only route.
#include <cstdint>
#include <string>
#include <string_view>

namespace vellgard::server {

// The proxy's fixed completion, compact with its keys in byte order:
// {"choices":[{"finish_reason":"stop","index":0,"message":{"content":"Task
// handled locally by VELLGARD.","role":"assistant"}}],"created":<created>,
// "id":"vellgard-local","model":<model>,"object":"chat.completion","usage":
// {"completion_tokens":8,"prompt_tokens":<S>,"total_tokens":<S+8>}}
std::string local_completion_body(std::string_view model, std::uint64_t prompt_estimate, std::uint64_t created);

// The system clock in whole seconds since the Unix epoch (0 before it).
std::uint64_t unix_seconds_now();

}  // namespace vellgard::server
