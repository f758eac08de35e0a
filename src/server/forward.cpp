/*
 * Builds the JSON POSTs that carry a chat-completion request to the remote API or to the local
 * model, sends them through the shared client, and passes each service's status and bytes back as
 * the reply. The public entry points build the outgoing request before any await and hand it to a
 * coroutine that owns it, so the parsed request is not held across the exchange. Usage counts read
 * from the reply go into the stats: the bypass way records every body it reads, with zeros when
 * none are found, and the local way only bodies that yield counts. Send and read failures become
 * Upstream AppErrors.
 */
#include "server/forward.hpp"

#include <fmt/format.h>

#include <chrono>

#include "platform/log/log.hpp"
#include "platform/net/client/client.hpp"
#include "server/upstream_error.hpp"
#include "server/usage.hpp"

namespace vellgard::server {

namespace net = platform::net;
using boost::asio::awaitable;

namespace {

constexpr std::string_view kLogTarget = "vellgard::server";

}  // namespace

std::string remote_chat_url(const config::Config& config) {
  constexpr std::string_view kPath = "/chat/completions";
  const std::string& base = config.server.upstream_url;
  std::string url;
  url.reserve(base.size() + kPath.size());
  url.append(base).append(kPath);
  return url;
}

net::ClientRequest json_post(std::string url, const types::ChatCompletionRequest& request,
                             const std::optional<std::string>& authorization) {
  net::ClientRequest out;
  out.method = "POST";
  out.url = std::move(url);
  // At most two headers are ever added.
  out.headers.entries.reserve(2);
  out.headers.add("content-type", "application/json");
  // Only absence is tested, so an empty value is still sent as an empty header.
  if (authorization) out.headers.add("authorization", *authorization);
  // The body is the parsed request serialized again, not the client's original bytes.
  request.serialize(out.body);
  return out;
}

std::uint64_t text_bytes(const std::vector<types::ChatMessage>& messages) {
  std::uint64_t total = 0;
  // Summed in 64 bits; an empty list gives 0.
  for (const auto& message : messages) total += message.content.text_size();
  return total;
}

net::Response passed_on(std::uint16_t status, std::string body) {
  net::Response response;
  response.status = status;
  // With room for the two fields the router adds.
  response.headers.entries.reserve(3);
  // Set whatever content-type the service sent.
  response.headers.add("content-type", "application/json");
  response.body = std::move(body);
  return response;
}

namespace {

// The exchanges below run once their request is written: their frames hold
// the outgoing request and the reply, not the parsed request.

awaitable<Reply> pass_through(net::ClientRequest outgoing, std::string model, const AppState& state) {
  // Send and read failures carry different prefixes; unlike local_exchange, nothing is logged
  // here.
  auto sent = co_await state.client->send(std::move(outgoing));
  if (!sent) co_return unexpected(AppError::upstream(fmt::format("Failed to call upstream: {}", sent.error().display())));
  const std::uint16_t status = sent->status;
  auto body = co_await sent->body.read_all();
  if (!body) {
    co_return unexpected(AppError::upstream(fmt::format("Failed to read upstream response: {}", body.error().display())));
  }
  // A body with no usage counts still counts as a bypass request, with zero tokens.
  const auto counts = usage_counts(*body).value_or(std::pair<std::uint64_t, std::uint64_t>{0, 0});
  // The callable runs at once, under one shard's lock, so capturing by reference is enough.
  state.stats->write([&](ProxyStats& stats) { stats.record_bypass_request(model, counts.first, counts.second); });
  co_return passed_on(status, std::move(*body));
}

awaitable<Reply> local_exchange(net::ClientRequest outgoing, std::string model, const AppState& state) {
  // Taken before the send, so the logged elapsed time covers connecting and, on success, reading
  // the body.
  const auto start = std::chrono::steady_clock::now();
  auto sent = co_await state.client->send(std::move(outgoing));
  if (!sent) {
    const net::HttpError& e = sent.error();
    VG_ERROR(kLogTarget, "Local LLM failed (model={} elapsed={:.1f}s connect={} timeout={}): {}", model,
             elapsed_secs(start), e.is_connect, e.is_timeout, format_error_chain(e));
    co_return unexpected(AppError::upstream(fmt::format("Failed to call local LLM: {}", e.display())));
  }
  const std::uint16_t status = sent->status;
  auto body = co_await sent->body.read_all();
  if (!body) {
    co_return unexpected(
        AppError::upstream(fmt::format("Failed to read local LLM response: {}", body.error().display())));
  }
  // Unlike the bypass way, a body without counts records nothing.
  if (auto counts = usage_counts(*body)) {
    state.stats->write([&](ProxyStats& stats) { stats.record_llm_request(model, counts->first, counts->second); });
  }
  VG_INFO(kLogTarget, "Local LLM complete (model={} elapsed={:.1f}s)", model, elapsed_secs(start));
  co_return passed_on(status, std::move(*body));
}

}  // namespace

awaitable<Reply> forward_bypass(types::ChatCompletionRequest request, std::optional<std::string> authorization,
                                const AppState& state) {
  // json_post serializes the request before request.model is moved out; the other order would send
  // a moved-from model.
  net::ClientRequest outgoing = json_post(state.remote_chat_endpoint, request, authorization);
  return pass_through(std::move(outgoing), std::move(request.model), state);
}

awaitable<Reply> complete_with_local_llm(const AppState& state, types::ChatCompletionRequest request) {
  // The local endpoint comes from config and never receives the client's authorization.
  net::ClientRequest outgoing = json_post(state.config.llm.endpoint, request, std::nullopt);
  return local_exchange(std::move(outgoing), std::move(request.model), state);
}

}  // namespace vellgard::server
