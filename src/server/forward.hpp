#pragma once
// The ways a chat-completion request leaves the proxy, each ending in the
// client's reply or an AppError (always Upstream), which the chat handler
// turns into the JSON error reply.
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "error/app_error.hpp"
#include "platform/net/client/client.hpp"
#include "platform/net/http.hpp"
#include "platform/result.hpp"
#include "server/app_state.hpp"
#include "types/chat.hpp"

namespace vellgard::server {

using Reply = Result<platform::net::Response, AppError>;
using SharedState = std::shared_ptr<const AppState>;

// The bypass pass-through: the request as received to the remote API's
// chat-completions URL, with the client's authorization; the reply's status
// and exact bytes back as application/json; its usage counted on the remote
// group (bypass_requests) and the model's entry for every body read.
// The request is written out before this returns; `state` must outlive the
// coroutine.
boost::asio::awaitable<Reply> forward_bypass(types::ChatCompletionRequest request,
                                             std::optional<std::string> authorization, const AppState& state);

// The request as the caller prepared it to the local model endpoint (no
// authorization ever); the reply's status and exact bytes back as
// application/json; a JSON body counted on the llm group. As above, the
// request is written out before this returns.
boost::asio::awaitable<Reply> complete_with_local_llm(const AppState& state, types::ChatCompletionRequest request);

// server.upstream-url with /chat/completions: where the remote ways post.
std::string remote_chat_url(const config::Config& config);

// A POST of the request written out again, as JSON, with the authorization
// value when there is one (also when it is empty).
platform::net::ClientRequest json_post(std::string url, const types::ChatCompletionRequest& request,
                                       const std::optional<std::string>& authorization);

// The byte length of the messages' texts, summed (the body_bytes field of
// the failure lines).
std::uint64_t text_bytes(const std::vector<types::ChatMessage>& messages);

// The JSON reply of a service passed back: its status, content-type
// application/json whatever it sent, and its bytes unchanged.
platform::net::Response passed_on(std::uint16_t status, std::string body);

}  // namespace vellgard::server
