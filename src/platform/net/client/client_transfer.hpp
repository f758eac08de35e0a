#pragma once
// What HttpClient::send and a ClientBody wait on: one request and its reply
// on one worker, whichever engine carries it (libcurl, or the built-in
// HTTP/1.1 client for plain http:// to an address). Internal to net/client.
//
// Waiting: the engine writes what it learns into the state below (head,
// buffered bytes, end) and then signals "something changed" through a
// channel of capacity 1: a signal sent while nobody waits is kept, one sent
// while one is kept is dropped (the reader reads the state again anyway).
// One reader at a time (the coroutine of send(), then the reader of the
// body) looks at the state first and waits only when there is nothing new;
// a kept signal is older than that look, so wait() spends it first instead
// of waking for nothing. The channel resumes a waiter through a post, so
// the reader never runs inside the engine's own call.
//
// Cancellation: the channel honours the waiting reader's cancellation
// slot (its receive then ends with channel_cancelled); wait() then aborts
// the transfer and ends with operation_aborted, as it does when the
// transfer was aborted while the reader waited.
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/net/client/client.hpp"
#include "platform/net/client/transfer_failure.hpp"

namespace vellgard::platform::net {

// A streamed body pauses its transfer once this much is held and not yet
// taken by the reader.
inline constexpr std::size_t kPauseAt = 64 * 1024;

struct ClientBody::Transfer : std::enable_shared_from_this<ClientBody::Transfer> {
  explicit Transfer(boost::asio::io_context& context) : context_(context), changed_(context, 1) {}
  virtual ~Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Completes at the next change after the reader's look at the state;
  // with operation_aborted (the transfer aborted) when the reader was
  // cancelled while it waited, or the transfer was aborted meanwhile.
  auto wait() {
    changed_.try_receive([](boost::system::error_code) {});
    return changed_.async_receive(boost::asio::deferred([this](boost::system::error_code ec) {
      if (ec) abort();
      return boost::asio::deferred.values(ec ? boost::system::error_code(boost::asio::error::operation_aborted) : ec);
    }));
  }

  // Everything buffered, as one piece; a paused transfer is resumed.
  std::string take() {
    std::string piece = std::move(buffer_);
    buffer_.clear();
    on_taken();
    return piece;
  }

  bool has_buffered() const { return !buffer_.empty(); }

  // Lets the transfer run without the bound: the reader takes it all.
  void unbound() {
    unbounded_ = true;
    on_taken();
  }

  // Stops the transfer now (cancellation, or the body dropped); its
  // connection is closed, not reused. A waiting reader ends with
  // operation_aborted.
  void abort() {
    if (!finished_) {
      stop();
      finished_ = true;
      aborted_ = true;
    }
    notify(boost::asio::error::operation_aborted);
  }

  // The error that ended the body, if it did not end normally.
  virtual std::optional<HttpError> body_failure() const = 0;
  // Why the transfer ended without a reply head.
  virtual HttpError send_failure() const = 0;

  // Reply head (valid once head_done_).
  std::uint16_t status_ = 0;
  Headers head_headers_;
  bool head_done_ = false;
  // End of the transfer.
  bool finished_ = false;
  bool aborted_ = false;

 protected:
  // Ends the engine's work on an unfinished transfer (abort()).
  virtual void stop() = 0;
  // The reader took the buffer or lifted the bound: resume a paused transfer.
  virtual void on_taken() = 0;

  // Why a transfer that ended without a reply head and without a failure of
  // its own did not get one.
  static HttpError nothing_returned(std::string url) {
    TransferFailure failure;
    failure.detail = kNothingReturned;
    failure.connected = true;
    return send_error(failure, std::move(url));
  }

  // Something changed (see above); called from the loop, after the state
  // was written.
  void notify(boost::system::error_code ec = {}) { changed_.try_send(ec); }

  boost::asio::io_context& context_;
  std::string buffer_;  // body bytes not yet taken
  bool unbounded_ = false;

 private:
  boost::asio::experimental::channel<void(boost::system::error_code)> changed_;
};

}  // namespace vellgard::platform::net
