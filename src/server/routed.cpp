/*
 * Runs the routed path. The pipeline processes copies of the messages and tools, then the request
 * is either answered with a fixed local completion or sent to the remote API. A successful
 * pipeline sends the pipeline's messages; a failed one sends the messages as received.
 * remote_forward counts usage on the remote group only when the reply body yields counts. It
 * copies the remote x-request-id into x-vellgard-request-id only after a successful pipeline.
 * local_reply counts a local request with a rough token estimate and builds its body through
 * local_completion_body.
 */
#include "server/routed.hpp"

#include <fmt/format.h>

#include <chrono>

#include "intent/router.hpp"
#include "platform/json/value.hpp"
#include "platform/json/writer.hpp"
#include "platform/log/log.hpp"
#include "platform/net/client/client.hpp"
#include "server/forward.hpp"
#include "server/upstream_error.hpp"
#include "server/usage.hpp"

namespace vellgard::server {

namespace json = platform::json;
namespace net = platform::net;
using boost::asio::awaitable;

namespace {

constexpr std::string_view kLogTarget = "vellgard::server";

// The longest request id copied into the client's reply. An id is a few
// dozen bytes; a value of tens of kilobytes could no longer be sent in an
// HTTP/2 reply head, so a bound well below that keeps every head sendable.
constexpr std::size_t kMaxRequestIdBytes = 4096;

// The request (as received, or with the pipeline's messages) to the remote
// API; its reply passed back with the remote request id when asked for.
awaitable<Reply> remote_forward(const types::ChatCompletionRequest& request,
                                const std::optional<std::string>& authorization, const SharedState& state,
                                bool with_request_id) {
  // Taken before the send for the failure log line.
  const std::string model = request.model;
  // The summed text length, not the serialized size; the log prints it with a "~" for that reason.
  const std::uint64_t body_bytes = text_bytes(request.messages);
  const auto start = std::chrono::steady_clock::now();
  net::ClientRequest outgoing = json_post(state->remote_chat_endpoint, request, authorization);
  auto sent = co_await state->client->send(std::move(outgoing));
  if (!sent) {
    const net::HttpError& e = sent.error();
    VG_ERROR(kLogTarget, "Non-stream connect failed (model={} elapsed={:.1f}s body_bytes=~{} connect={} timeout={}): {}",
             model, elapsed_secs(start), body_bytes, e.is_connect, e.is_timeout, format_error_chain(e));
    co_return unexpected(AppError::upstream(fmt::format("Failed to call upstream: {}", e.display())));
  }
  const std::uint16_t status = sent->status;
  std::optional<std::string> request_id;
  if (with_request_id) {
    if (auto id = sent->headers.get("x-request-id")) {
      // The bound is inclusive: an id of 4096 bytes is copied, one of 4097 is dropped with a
      // warning.
      if (id->size() <= kMaxRequestIdBytes) {
        request_id.emplace(*id);
      } else {
        VG_WARN(kLogTarget, "x-request-id of the remote reply not copied: {} bytes, more than {}", id->size(),
                kMaxRequestIdBytes);
      }
    }
  }
  // The header is read before the body, and a body read failure discards any id already taken.
  auto body = co_await sent->body.read_all();
  if (!body) {
    co_return unexpected(AppError::upstream(fmt::format("Failed to read upstream response: {}", body.error().display())));
  }
  if (auto counts = usage_counts(*body)) {
    state->stats->write([&](ProxyStats& stats) { stats.record_remote_request(model, counts->first, counts->second); });
  }
  net::Response response = passed_on(status, std::move(*body));
  if (request_id) response.headers.add("x-vellgard-request-id", std::move(*request_id));
  co_return response;
}

net::Response local_reply(const types::ChatCompletionRequest& request, const pipeline::PipelineResult& result,
                          const SharedState& state) {
  // The planned commands are only counted in the log; nothing here runs them.
  if (!result.planned_commands.empty()) {
    VG_INFO(kLogTarget, "Pre-executing {} local commands", result.planned_commands.size());
  }
  std::uint64_t estimate = 0;
  // Each message is divided by 4 on its own and rounded down, so texts of 3 and 7 bytes give 0 + 1
  // = 1, not 2.
  for (const auto& message : request.messages) estimate += message.content.text_size() / 4;
  // Both fields change under the same shard lock, so a snapshot never sees one without the other.
  state->stats->write([&](ProxyStats& stats) {
    stats.local.requests += 1;
    stats.local.input_tokens_estimated += estimate;
  });
  net::Response response;
  response.status = 200;
  response.headers.set("content-type", "application/json");
  // The reply names the configured local model, not the model the client asked for.
  response.body = local_completion_body(state->config.llm.model, estimate, unix_seconds_now());
  return response;
}

}  // namespace

std::string local_completion_body(std::string_view model, std::uint64_t prompt_estimate, std::uint64_t created) {
  json::Object message;
  message.set("role", json::Value("assistant"));
  message.set("content", json::Value("Task handled locally by VELLGARD."));
  json::Object choice;
  choice.set("index", json::Value(std::uint64_t{0}));
  choice.set("message", json::Value(std::move(message)));
  choice.set("finish_reason", json::Value("stop"));
  json::Array choices;
  choices.emplace_back(std::move(choice));
  json::Object usage;
  usage.set("prompt_tokens", json::Value(prompt_estimate));
  usage.set("completion_tokens", json::Value(std::uint64_t{8}));
  // completion_tokens is always 8, so the total is always the estimate plus 8.
  usage.set("total_tokens", json::Value(prompt_estimate + 8));
  json::Object reply;
  reply.set("id", json::Value("vellgard-local"));
  reply.set("object", json::Value("chat.completion"));
  reply.set("created", json::Value(created));
  reply.set("model", json::Value(std::string(model)));
  reply.set("choices", json::Value(std::move(choices)));
  reply.set("usage", json::Value(std::move(usage)));
  return json::to_string(json::Value(std::move(reply)));
}

std::uint64_t unix_seconds_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before the epoch gives 0 rather than a wrapped unsigned value.
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

awaitable<Reply> handle_routed_request(types::ChatCompletionRequest request, std::optional<std::string> authorization,
                                       SharedState state) {
  // Copied, not moved: the request is still needed whole for the fallback forward and for the
  // local reply's estimate. No images are ever passed.
  std::vector<types::ChatMessage> messages = request.messages;
  std::vector<types::ImageUrl> images;
  std::optional<std::vector<types::Tool>> tools = request.tools;
  auto processed = co_await state->pipeline.process(std::move(messages), std::move(images), std::move(tools));
  if (!processed) {
    VG_ERROR(kLogTarget, "Pipeline error: {}", processed.error().message());
    // A pipeline failure forwards the request as received and never copies the remote request id.
    co_return co_await remote_forward(request, authorization, state, false);
  }
  pipeline::PipelineResult& result = *processed;
  VG_INFO(kLogTarget, "Intent: {}, Route: {}, Local: {}", result.classification.intent.name(), result.route.name(),
          result.is_local);
  // Only LocalOnly is answered here without contacting the remote API; every other route is
  // forwarded.
  if (result.route == intent::Route::LocalOnly) co_return local_reply(request, result, state);
  // The pipeline's messages replace the client's before the forward, which copies the request id.
  request.messages = std::move(result.messages);
  co_return co_await remote_forward(request, authorization, state, true);
}

}  // namespace vellgard::server
