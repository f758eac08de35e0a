#pragma once
// The streamed response body and the one handler interface that both front
// ends call: a request in, a response out.
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string>

#include "platform/net/http.hpp"
#include "platform/result.hpp"

namespace vellgard::platform::net {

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
  // True when next_chunk() would complete without waiting (a piece, the end
  // or a failure is already there): the front end then sends the reply head
  // together with what comes first. A stream that can't tell says false.
  virtual bool ready() const { return false; }
};

// Takes the request by rvalue reference: a handler written to take it by
// value gets it moved in once, not twice.
using Handler = std::function<boost::asio::awaitable<Response>(Request&&)>;

}  // namespace vellgard::platform::net
