#pragma once
// What the chat handler takes from a request before it decides where the
// request goes: the body read into a ChatCompletionRequest (or the refusal
// that answers in its place), the authorization value, the bypass flag, and
// the test of an intent against a configured list of intent names.
#include <optional>
#include <string>
#include <vector>

#include "intent/intent.hpp"
#include "platform/net/http.hpp"
#include "platform/result.hpp"
#include "types/chat.hpp"

namespace vellgard::server {

// Reads the chat-completions body. Refusals are plain text ("text/plain;
// charset=utf-8"), their whole text as the body, tested in this order:
//   415 "Expected request with `Content-Type: application/json`": no
//       content-type, or one that is not a media type application/json or
//       application/<anything>+json (letter case free, parameters allowed);
//   413 "Failed to buffer the request body: length limit exceeded": a body
//       over the 2,097,152-byte limit;
//   400 "Failed to buffer the request body: {}": a body that could not be
//       read to its end (the front end's reason in the placeholder);
//   400 "Failed to parse the request body as JSON: {}": a syntax failure of
//       the reading (malformed, cut short, empty);
//   422 "Failed to deserialize the JSON body into the target type: {}": a
//       data failure (wrong kind, missing or repeated key, unknown role);
// the placeholder being the reading failure's display text. Whatever follows
// the request's JSON value in the body is not examined.
Result<types::ChatCompletionRequest, platform::net::Response> extract_chat_request(
    const platform::net::Request& request);

// The first `authorization` value when it holds only visible ASCII (0x20 to
// 0x7E) and tabs, possibly empty; absent when the header is missing or its
// value holds any other byte.
std::optional<std::string> authorization_value(const platform::net::Headers& headers);

// True when the first `x-vellgard-bypass` value is "true", ASCII letter case
// ignored; nothing around it is allowed.
bool bypass_flag(const platform::net::Headers& headers);

// True when some name in the list equals the intent's name, ASCII letter
// case ignored. An empty list gives false.
bool intent_in_list(const std::vector<std::string>& names, intent::Intent intent);

}  // namespace vellgard::server
