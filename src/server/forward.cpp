#include "server/forward.hpp"

#include <fmt/format.h>

#include <chrono>

#include "platform/log/log.hpp"
#include "platform/net/client.hpp"
#include "server/upstream_error.hpp"
#include "server/usage.hpp"

namespace vellgard::server {

namespace net = platform::net;
using boost::asio::awaitable;

namespace {

constexpr std::string_view kLogTarget = "vellgard::server";

}  // namespace

net::ClientRequest json_post(std::string url, const types::ChatCompletionRequest& request,
                             const std::optional<std::string>& authorization) {
  net::ClientRequest out;
  out.method = "POST";
  out.url = std::move(url);
  out.headers.add("content-type", "application/json");
  if (authorization) out.headers.add("authorization", *authorization);
  request.serialize(out.body);
  return out;
}

std::uint64_t text_bytes(const std::vector<types::ChatMessage>& messages) {
  std::uint64_t total = 0;
  for (const auto& message : messages) total += message.content.text().size();
  return total;
}

net::Response passed_on(std::uint16_t status, std::string body) {
  net::Response response;
  response.status = status;
  response.headers.set("content-type", "application/json");
  response.body = std::move(body);
  return response;
}

awaitable<Reply> forward_bypass(types::ChatCompletionRequest request, std::optional<std::string> authorization,
                                SharedState state) {
  const std::string model = request.model;
  net::ClientRequest outgoing = json_post(state->config.server.upstream_url + "/chat/completions", request, authorization);
  auto sent = co_await state->client->send(std::move(outgoing));
  if (!sent) co_return unexpected(AppError::upstream(fmt::format("Failed to call upstream: {}", sent.error().display())));
  const std::uint16_t status = sent->status;
  auto body = co_await sent->body.read_all();
  if (!body) {
    co_return unexpected(AppError::upstream(fmt::format("Failed to read upstream response: {}", body.error().display())));
  }
  const auto counts = usage_counts(*body).value_or(std::pair<std::uint64_t, std::uint64_t>{0, 0});
  const std::uint64_t prompt = counts.first;
  const std::uint64_t completion = counts.second;
  state->stats->write([&](ProxyStats& stats) {
    stats.record_bypass_request(model);
    stats.remote.input_tokens += prompt;
    stats.remote.output_tokens += completion;
    ModelStats& entry = stats.model(model);
    entry.input_tokens += prompt;
    entry.output_tokens += completion;
  });
  co_return passed_on(status, std::move(*body));
}

awaitable<Reply> complete_with_local_llm(SharedState state, types::ChatCompletionRequest request) {
  const std::string model = request.model;
  const auto start = std::chrono::steady_clock::now();
  net::ClientRequest outgoing = json_post(state->config.llm.endpoint, request, std::nullopt);
  auto sent = co_await state->client->send(std::move(outgoing));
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
  if (auto counts = usage_counts(*body)) {
    state->stats->write([&](ProxyStats& stats) { stats.record_llm_request(model, counts->first, counts->second); });
  }
  VG_INFO(kLogTarget, "Local LLM complete (model={} elapsed={:.1f}s)", model, elapsed_secs(start));
  co_return passed_on(status, std::move(*body));
}

}  // namespace vellgard::server
