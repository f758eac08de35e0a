#pragma once
// The pipeline's own client of the local model server: one non-streaming
// chat-completions request per call, the reply parsed. It has an HTTP client
// of its own whose total limit per request is `timeout-secs` of the `llm`
// section; the server's own calls to the local model do not go through it.
//
// Calls run on a runtime worker thread (the HTTP client's rule). The wait
// for the reply head is bounded a second time, by an outer limit that
// expires a moment after the HTTP client's own: a late reply is normally
// reported by the client's limit. Failures come back as AppError values,
// each with its ERROR line of target "vellgard::llm" where one is due:
//   the outer limit expired        "LLM request timeout after {}s"   Timeout
//   the HTTP client failed         "LLM request error: {}"           Http
//   2xx whose body does not read   (no line)                         Llm "Failed to parse LLM response: {}"
//     or parse
//   any other status               "LLM request failed: {} - {}"     Llm "Request failed with status {}: {}"
// Cancelling the awaiting coroutine (the client of the proxy went away)
// cancels the transfer and ends the call with the HTTP client's exception.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "error/app_error.hpp"
#include "platform/result.hpp"
#include "types/chat.hpp"

namespace vellgard::platform::net {
class HttpClient;
struct HttpClientSettings;
}  // namespace vellgard::platform::net

namespace vellgard::llm {

class LlmClient {
 public:
  // Takes the `llm` section over and builds the HTTP client. Fails with
  // Config(Validation(<the HTTP client's build error text>)).
  static Result<LlmClient, AppError> create(config::LlmConfig config);

  // Sends `messages`, after a system message holding `system` when given,
  // to the configured endpoint exactly as configured. The body holds the
  // configured model, temperature and top_p, stream false, and the tools
  // when given; nothing else.
  //
  // Build the arguments into named locals before co_await-ing (g++ 12
  // destroys aggregate temporaries of a co_await expression twice).
  boost::asio::awaitable<Result<types::ChatCompletionResponse, AppError>> chat(
      std::vector<types::ChatMessage> messages, std::optional<std::string> system,
      std::optional<std::vector<types::Tool>> tools) const;

  // The JSON body chat() sends for these arguments.
  std::string request_body(std::vector<types::ChatMessage> messages, std::optional<std::string> system,
                           std::optional<std::vector<types::Tool>> tools) const;

  const config::LlmConfig& config() const { return config_; }
  const platform::net::HttpClientSettings& http_settings() const;

 private:
  LlmClient(config::LlmConfig config, std::shared_ptr<const platform::net::HttpClient> http);

  config::LlmConfig config_;
  std::shared_ptr<const platform::net::HttpClient> http_;
};

// The settings of the client's own HTTP client: only a total limit of
// `timeout_secs` seconds (0 fails every request at once; a value too large
// for the clock is held at the largest limit it can represent).
platform::net::HttpClientSettings llm_client_settings(const config::LlmConfig& config);

// What the classification reads from a reply: the text of the first
// choice's message content, or the empty text when there is no choice.
std::string reply_text(const types::ChatCompletionResponse& response);

// "503 Service Unavailable"; "<unknown status code>" after the number for a
// status without a standard reason phrase.
std::string status_text(std::uint16_t status);

// A reply body as text: decoded with the charset named in `content_type`
// (UTF-8 when none is named or the name is unknown; a leading byte-order
// mark wins over the named charset and is dropped). Bytes that do not
// decode become U+FFFD. The result is UTF-8.
std::string decode_body_text(std::string_view body, std::optional<std::string_view> content_type);

}  // namespace vellgard::llm
