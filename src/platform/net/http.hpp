#pragma once
// The one handler interface that both front ends (HTTP/1.1 and HTTP/2)
// call: a request in, a response out. A response body is either bytes or a
// body stream pulled chunk by chunk, so a relay is written once and serves
// both protocols.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/result.hpp"

namespace vellgard::platform::net {

// Header names are stored lower-case (HTTP/2 requires it; HTTP/1.1 names
// are folded on reading). Order of arrival is kept; repeats are kept.
struct Headers {
  std::vector<std::pair<std::string, std::string>> entries;

  // First value of a header, by case-insensitive name.
  std::optional<std::string_view> get(std::string_view name) const;
  void add(std::string name, std::string value);
  // Replaces every value of the header with one.
  void set(std::string name, std::string value);
  bool contains(std::string_view name) const { return get(name).has_value(); }
};

struct Request {
  std::string method;  // as sent, e.g. "GET"
  std::string target;  // path and query, e.g. "/v1/models?x=1"
  Headers headers;
  std::string body;
  // The body was longer than the server's body limit; `body` then holds
  // only what was read up to the limit. Handlers that read the body refuse
  // such a request; the front end closes the connection after the reply.
  bool body_too_large = false;

  // The target without its query.
  std::string_view path() const;
};

// A streamed response body. next_chunk() yields the next piece of bytes,
// std::nullopt at the normal end, or an error text, which aborts the
// response (HTTP/1.1: the connection is closed without the final chunk;
// HTTP/2: the stream is reset after the bytes already sent are flushed).
// The front ends ask for the next piece only after the last one was taken.
// When the client goes away while a piece is awaited, the wait is cancelled
// (terminal cancellation of the awaiting coroutine) and the stream is then
// destroyed: next_chunk() must wait through cancellable operations, and the
// destructor is where upstream work is stopped.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  virtual boost::asio::awaitable<Result<std::optional<std::string>, std::string>> next_chunk() = 0;
};

struct Response {
  std::uint16_t status = 200;
  Headers headers;
  std::variant<std::string, std::unique_ptr<BodyStream>> body;

  bool is_stream() const { return body.index() == 1; }
};

using Handler = std::function<boost::asio::awaitable<Response>(Request)>;

// The request-body limit of the server (bytes).
inline constexpr std::size_t kDefaultBodyLimit = 2'097'152;

}  // namespace vellgard::platform::net
