#include "llm/llm_client.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <chrono>
#include <limits>
#include <utility>
#include <variant>

#include "config/config_error.hpp"
#include "platform/log/log.hpp"
#include "platform/net/client/client.hpp"
#include "platform/net/status.hpp"

namespace vellgard::llm {
namespace {

namespace asio = boost::asio;
namespace net = platform::net;
using namespace boost::asio::experimental::awaitable_operators;

constexpr std::string_view kTarget = "vellgard::llm";

// The largest classification reply read: a completion of a few words.
constexpr std::size_t kReplyBodyLimit = 256 * 1024;

// The outer limit is meant to report only when the HTTP client has not
// reported its own limit of the same length. That limit starts with the
// transfer, on a later turn of the event loop than the outer timer can be
// started, and libcurl checks it with millisecond granularity, so the outer
// timer is given this much more time: a reply that does not come in time is
// then reported by the client's limit, as an Http error.
constexpr std::chrono::seconds kClientReportGrace(1);

// The outer limit on the wait for the reply head, or nothing when
// `secs` from now cannot be represented on the steady clock.
std::optional<std::chrono::steady_clock::duration> outer_limit(std::uint64_t secs) {
  using Clock = std::chrono::steady_clock;
  const auto room = Clock::time_point::max() - Clock::now() - kClientReportGrace;
  const auto room_secs = std::chrono::duration_cast<std::chrono::seconds>(room).count();
  if (room_secs < 0 || secs > static_cast<std::uint64_t>(room_secs)) return std::nullopt;
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(secs)) + kClientReportGrace;
}

// Started after the request has been handed to the HTTP client.
asio::awaitable<void> expire_after(std::chrono::steady_clock::duration limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

net::HttpClientSettings llm_client_settings(const config::LlmConfig& config) {
  using std::chrono::milliseconds;
  constexpr std::uint64_t kMaxSecs = static_cast<std::uint64_t>(std::numeric_limits<milliseconds::rep>::max() / 1000);
  const std::uint64_t secs = std::min(config.timeout_secs, kMaxSecs);
  net::HttpClientSettings settings;
  settings.total_timeout = milliseconds(static_cast<milliseconds::rep>(secs) * 1000);
  return settings;
}

LlmClient::LlmClient(config::LlmConfig config, std::shared_ptr<const net::HttpClient> http)
    : config_(std::move(config)), http_(std::move(http)) {}

Result<LlmClient, AppError> LlmClient::create(config::LlmConfig config) {
  auto http = net::HttpClient::create(llm_client_settings(config));
  if (!http) return unexpected(AppError::config(config::ConfigError::validation(http.error().display())));
  return LlmClient(std::move(config), std::move(*http));
}

const net::HttpClientSettings& LlmClient::http_settings() const { return http_->settings(); }

std::string LlmClient::request_body(std::vector<types::ChatMessage> messages, std::optional<std::string> system,
                                    std::optional<std::vector<types::Tool>> tools) const {
  types::ChatCompletionRequest request;
  request.model = config_.model;
  if (system) {
    request.messages.reserve(messages.size() + 1);
    request.messages.push_back(types::ChatMessage{types::Role::System, types::MessageContent{std::move(*system)},
                                                  std::nullopt, std::nullopt, std::nullopt});
    for (auto& m : messages) request.messages.push_back(std::move(m));
  } else {
    request.messages = std::move(messages);
  }
  request.temperature = config_.temperature;
  request.top_p = config_.top_p;
  request.stream = false;
  request.tools = std::move(tools);
  std::string body;
  request.serialize(body);
  return body;
}

asio::awaitable<Result<types::ChatCompletionResponse, AppError>> LlmClient::chat(
    std::vector<types::ChatMessage> messages, std::optional<std::string> system,
    std::optional<std::vector<types::Tool>> tools) const {
  // Taken before the first wait, so that nothing of the client is read
  // while the call is suspended.
  const std::shared_ptr<const net::HttpClient> http = http_;
  const std::uint64_t secs = config_.timeout_secs;

  net::ClientRequest request;
  request.method = "POST";
  request.url = config_.endpoint;
  request.headers.add("content-type", "application/json");
  request.body = request_body(std::move(messages), std::move(system), std::move(tools));

  Result<net::ClientResponse, net::HttpError> sent = unexpected(net::HttpError{});
  if (const auto limit = outer_limit(secs)) {
    auto raced = co_await (http->send(std::move(request)) || expire_after(*limit));
    if (raced.index() == 1) {
      VG_ERROR(kTarget, "LLM request timeout after {}s", secs);
      co_return unexpected(AppError::timeout(fmt::format("LLM request timed out after {}s", secs)));
    }
    sent = std::move(std::get<0>(raced));
  } else {
    sent = co_await http->send(std::move(request));
  }

  if (!sent) {
    VG_ERROR(kTarget, "LLM request error: {}", sent.error().display());
    co_return unexpected(AppError::http(std::move(sent.error())));
  }

  net::ClientResponse& response = *sent;
  auto body = co_await response.body.read_all(kReplyBodyLimit);
  if (response.status >= 200 && response.status <= 299) {
    if (!body) {
      co_return unexpected(AppError::llm(fmt::format("Failed to parse LLM response: {}", body.error().display())));
    }
    auto parsed = types::ChatCompletionResponse::from_json(*body);
    if (!parsed) {
      co_return unexpected(AppError::llm(fmt::format("Failed to parse LLM response: {}", parsed.error().display())));
    }
    co_return std::move(*parsed);
  }

  const std::string text = body ? decode_body_text(*body, response.headers.get("content-type")) : std::string();
  const std::string status = status_text(response.status);
  VG_ERROR(kTarget, "LLM request failed: {} - {}", status, text);
  co_return unexpected(AppError::llm(fmt::format("Request failed with status {}: {}", status, text)));
}

std::string reply_text(const types::ChatCompletionResponse& response) {
  if (response.choices.empty()) return {};
  return response.choices.front().message.content.text();
}

std::string status_text(std::uint16_t status) {
  return fmt::format("{} {}", status, net::reason_phrase(status).value_or("<unknown status code>"));
}

}  // namespace vellgard::llm
