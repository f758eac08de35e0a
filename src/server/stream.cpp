/*
 * Streams a chat completion: handle_stream_request chooses the local model server or the remote
 * API, possibly rewriting the model and trimming messages, counts the stream's start, asks for
 * usage, sends, and returns the service's status with an event-stream body. That body is an
 * SseRelayStream, which passes every chunk through unchanged while scan splits the bytes into
 * lines, carrying an unfinished line across chunks in line_buffer_, and scan_line writes any usage
 * counts into the shared statistics.
 */
#include "server/stream.hpp"

#include <fmt/format.h>

#include "intent/intent.hpp"
#include "platform/log/log.hpp"
#include "platform/net/status.hpp"
#include "server/forward.hpp"
#include "server/handlers.hpp"
#include "server/probe.hpp"
#include "server/trim.hpp"
#include "server/upstream_error.hpp"
#include "server/usage.hpp"


namespace vellgard::server {

namespace net = platform::net;
using boost::asio::awaitable;

namespace {

constexpr std::string_view kLogTarget = "vellgard::server";
// The prefix includes the space, so a line written as "data:{...}" is not scanned for usage.
constexpr std::string_view kData = "data: ";

}  // namespace

// The caller passes the time the reply is built, so elapsed in the relay's log lines runs from
// then, not from the request's start.
SseRelayStream::SseRelayStream(net::ClientBody inner, std::string model, std::shared_ptr<SharedStats> stats,
                               bool is_local, std::chrono::steady_clock::time_point started)
    : model_(std::move(model)),
      started_(started),
      inner_(std::move(inner)),
      stats_(std::move(stats)),
      is_local_(is_local) {}

awaitable<Result<std::optional<std::string>, std::string>> SseRelayStream::next_chunk() {
  auto piece = co_await inner_.next_chunk();
  if (!piece) {
    const net::HttpError& e = piece.error();
    VG_ERROR(kLogTarget, "Stream mid-response disconnect (model={} elapsed={:.1f}s bytes={} connect={} timeout={}): {}",
             model_, elapsed_secs(started_), bytes_, e.is_connect, e.is_timeout, format_stream_error_chain(e));
    // Counted in the remote group whether the stream is local or remote.
    stats_->write([](ProxyStats& stats) { ++stats.remote.stream_mid_errors; });
    // The client sees only display(); the full chain went to the log above.
    co_return unexpected(e.display());
  }
  if (!*piece) {
    VG_INFO(kLogTarget, "Stream complete (model={} elapsed={:.1f}s bytes={})", model_, elapsed_secs(started_), bytes_);
    co_return std::optional<std::string>();
  }
  // The chunk is counted and scanned through a view before it is moved out to the caller.
  bytes_ += (*piece)->size();
  scan(**piece);
  co_return std::move(*piece);
}

// Example: "data: {\"a" has no newline, so all of it becomes the tail; then "\":1}\n\ndata"
// completes that line at index 4, scans it, scans the empty line, and keeps "data" for the next
// chunk.
void SseRelayStream::scan(std::string_view chunk) {
  std::size_t pos = 0;
  if (!line_buffer_.empty()) {
    const auto newline = chunk.find('\n');
    if (newline == std::string_view::npos) {
      line_buffer_.append(chunk);
      // An unfinished line past kMaxTail is given up, so any usage in it goes uncounted.
      if (line_buffer_.size() > kMaxTail) line_buffer_.clear();
      return;
    }
    line_buffer_.append(chunk.substr(0, newline));
    scan_line(line_buffer_);
    line_buffer_.clear();
    pos = newline + 1;
  }
  for (;;) {
    const auto newline = chunk.find('\n', pos);
    if (newline == std::string_view::npos) break;
    scan_line(chunk.substr(pos, newline - pos));
    pos = newline + 1;
  }
  const std::string_view tail = chunk.substr(pos);
  // A tail over kMaxTail is not kept, with the same result for that line.
  if (tail.size() <= kMaxTail) line_buffer_.assign(tail);
}

void SseRelayStream::scan_line(std::string_view line) {
  // Lines ending in CRLF are matched too.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (!line.starts_with(kData)) return;
  const std::string_view payload = line.substr(kData.size());
  if (payload == "[DONE]") return;
  // nullopt unless both counts are present and not both zero.
  const auto counts = stream_usage(payload);
  if (!counts) return;
  // One write per usage event updates the group and the model entry together.
  stats_->write([&](ProxyStats& stats) {
    if (is_local_) {
      stats.llm.stream_input_tokens += counts->first;
      stats.llm.stream_output_tokens += counts->second;
    } else {
      stats.remote.stream_input_tokens += counts->first;
      stats.remote.stream_output_tokens += counts->second;
    }
    // Tokens go to model_, the name the client sent, while a fast-routed stream's start was
    // counted on the local model's name.
    ModelStats& entry = stats.model(model_);
    entry.input_tokens += counts->first;
    entry.output_tokens += counts->second;
  });
}

awaitable<Reply> handle_stream_request(types::ChatCompletionRequest request, std::optional<std::string> authorization,
                                       SharedState state) {
  const config::Config& config = state->config;
  // Copied before any rewrite, for counting and logging under the client's name.
  const std::string model_key = request.model;
  const intent::IntentClassification classification = intent::classify_fast(request.messages);
  if (request.model != config.llm.model && passes_fast_local_test(config, classification)) {
    const std::size_t received = request.messages.size();
    std::vector<types::ChatMessage> trimmed =
        trim_messages_to_budget(std::move(request.messages), local_budget(config.llm.max_context));
    if (!trimmed.empty()) {
      VG_INFO(kLogTarget, "Fast routing: intent={} conf={:.2f} → local LLM, messages {}/{}",
              classification.intent.name(), classification.confidence, trimmed.size(), received);
      request.messages = std::move(trimmed);
      request.model = config.llm.model;
    } else {
      VG_INFO(kLogTarget, "Fast routing: intent={} conf={:.2f} — all {} messages exceed local budget, falling back to remote",
              classification.intent.name(), classification.confidence, received);
    }
  }
  // True both when the client named the local model and after fast routing.
  const bool is_local = request.model == config.llm.model;

  // Counted before sending, so a stream whose connection fails still counts.
  state->stats->write([&](ProxyStats& stats) {
    if (is_local) stats.record_llm_stream(config.llm.model);
    else stats.record_remote_stream(model_key);
  });
  const auto start = std::chrono::steady_clock::now();

  // A client's own stream_options are kept as given, so usage events depend on them.
  if (!request.stream_options) request.stream_options = types::StreamOptions{.include_usage = true};
  const std::uint64_t body_bytes = text_bytes(request.messages);
  // The local model server never receives the client's authorization.
  if (is_local) authorization.reset();
  net::ClientRequest outgoing =
      json_post(is_local ? config.llm.endpoint : state->remote_chat_endpoint, request, authorization);
  const std::string host = probe_host(config.server.upstream_url);

  auto sent = co_await state->client->send(std::move(outgoing));
  if (!sent) {
    const net::HttpError& e = sent.error();
    if (is_local) {
      VG_ERROR(kLogTarget, "Local LLM stream failed (model={} elapsed={:.1f}s connect={} timeout={}): {}", model_key,
               elapsed_secs(start), e.is_connect, e.is_timeout, format_error_chain(e));
    } else {
      VG_ERROR(kLogTarget,
               "Stream connect failed (model={} elapsed={:.1f}s body_bytes=~{} connect={} timeout={} body={} "
               "decode={}): {} | debug: {}",
               model_key, elapsed_secs(start), body_bytes, e.is_connect, e.is_timeout,
               e.kind == net::HttpError::Kind::Body, e.kind == net::HttpError::Kind::Decode, format_error_chain(e),
               e.debug());
      // The TCP probe runs only for remote connection failures, on port 443.
      spawn_tcp_probe(host + ":443");
    }
    co_return unexpected(AppError::upstream(fmt::format("Failed to call upstream: {}", e.display())));
  }
  const std::uint16_t status = sent->status;
  // A non-2xx status is logged and still relayed as the reply's status, with its body.
  if (status < 200 || status > 299) {
    VG_ERROR(kLogTarget, "Stream upstream returned non-2xx: {} {} (model={} local={})", status,
             net::reason_phrase(status).value_or("<unknown status code>"), model_key, is_local);
  }
  net::Response response;
  response.status = status;
  // These headers are set here; the service's own headers are not copied.
  response.headers.add("content-type", "text/event-stream");
  response.headers.add("cache-control", "no-cache");
  response.headers.add("x-accel-buffering", "no");
  response.body = std::make_unique<SseRelayStream>(std::move(sent->body), model_key, state->stats, is_local,
                                                   std::chrono::steady_clock::now());
  co_return response;
}

}  // namespace vellgard::server
