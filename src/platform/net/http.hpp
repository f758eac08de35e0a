#pragma once
// Requests and responses as both front ends (HTTP/1.1 and HTTP/2) and the
// HTTP client see them. A response body is either bytes or a body stream
// pulled chunk by chunk (body_stream.hpp), so a relay is written once and
// serves both protocols. Free of Asio, so that error and state headers can
// name a Response without pulling the event loop into every file.
#include <cstdint>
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
  // Not empty when the body could not be read to its end (its framing broke
  // after a complete head): why, as a short text. `body` then holds what
  // was read before. Handlers that read the body refuse such a request; the
  // front end closes the connection after the reply.
  std::string body_error;

  // The target without its query.
  std::string_view path() const;
};

// A target in absolute form ("http://host:8080/path?query", case-insensitive
// scheme http or https) is replaced by its origin form (the path and query,
// "/" when the path is empty) and its authority replaces the host header, as
// a server must take it. Any other target is left as it is.
void take_absolute_form(Request& request);

class BodyStream;

// Owns a body stream. Its deleter is defined where BodyStream is complete,
// so that this header (and every header naming a Response) stays free of
// Asio. Converts from std::unique_ptr of any stream type.
struct BodyStreamDeleter {
  BodyStreamDeleter() = default;
  template <class T>
  BodyStreamDeleter(const std::default_delete<T>&) {}  // NOLINT: implicit by design
  void operator()(BodyStream* stream) const;
};
using BodyStreamPtr = std::unique_ptr<BodyStream, BodyStreamDeleter>;

struct Response {
  std::uint16_t status = 200;
  Headers headers;
  std::variant<std::string, BodyStreamPtr> body;

  Response();
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  bool is_stream() const { return body.index() == 1; }
};

// Whether a reply of this status to this method carries body bytes: never
// for HEAD, 1xx, 204 and 304.
bool response_has_body(std::uint16_t status, bool head_request);

// The request-body limit of the server (bytes).
inline constexpr std::size_t kDefaultBodyLimit = 2'097'152;

}  // namespace vellgard::platform::net
