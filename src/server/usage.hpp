#pragma once
// The token counts of a non-streaming reply body, as the forwarding paths
// count them.
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace vellgard::server {

// nullopt when the body is not exactly one JSON document (whitespace around
// it allowed, nothing else after it). Otherwise the prompt and completion
// token counts: the values under `usage`.`prompt_tokens` and
// `usage`.`completion_tokens` when they are JSON integers from 0 to
// 2^64 - 1, each 0 in every other case (body or `usage` not an object, key
// absent, null, negative, written with a fraction or an exponent such as
// 12.0 or 1e2, a string).
std::optional<std::pair<std::uint64_t, std::uint64_t>> usage_counts(std::string_view body);

// The counts of one event of a relayed stream: both `usage` counts present
// as such integers and not both 0; nothing otherwise (also for a payload
// that is not one JSON document).
std::optional<std::pair<std::uint64_t, std::uint64_t>> stream_usage(std::string_view payload);

}  // namespace vellgard::server
