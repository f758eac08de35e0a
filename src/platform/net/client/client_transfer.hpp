#pragma once
// What HttpClient::send and a ClientBody wait on: one request and its reply
// on one worker, whichever engine carries it (libcurl, or the built-in
// HTTP/1.1 client for plain http:// to an address). Internal to net/client.
//
// Waiting: one waiter at a time (the coroutine of send(), then the reader
// of the body) parks its completion handler here; every change (head
// arrived, data buffered, transfer ended) completes it. The engine tells
// the waiter only from the loop, never from inside a call that the
// waiter's resumption could disturb; the waiter then resumes at once, in
// the same pass of the loop. The waiter's cancellation slot, when it has
// one, aborts the transfer.
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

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
  explicit Transfer(boost::asio::io_context& context) : context_(context) {}
  virtual ~Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Completes when something changed (see above), with operation_aborted
  // once the transfer was cancelled.
  template <class Token>
  auto wait(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [self = shared_from_this()](auto handler) { self->start_wait(std::move(handler)); }, token);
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
  // connection is closed, not reused. The waiter, if any, ends with
  // operation_aborted.
  void abort() {
    if (!finished_) {
      stop();
      finished_ = true;
      aborted_ = true;
    }
    complete(boost::asio::error::operation_aborted);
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
  // From the waiter's cancellation slot, on this worker.
  virtual void cancel() { abort(); }

  // Why a transfer that ended without a reply head and without a failure of
  // its own did not get one.
  static HttpError nothing_returned(std::string url) {
    TransferFailure failure;
    failure.detail = kNothingReturned;
    failure.connected = true;
    return send_error(failure, std::move(url));
  }

  // Hands `ec` to the waiter, if any, now: from the loop, outside the
  // engine and outside the waiter's own initiation. `this` may be gone when
  // it returns (the waiter may drop the transfer).
  void complete_now(boost::system::error_code ec) {
    if (!waiter_) return;
    auto handler = std::move(*waiter_);
    waiter_.reset();
    auto slot = std::exchange(slot_, boost::asio::cancellation_slot());
    if (slot.is_connected()) slot.clear();
    auto executor = std::move(waiter_executor_);
    work_.reset();
    // A waiter of this loop resumes here and now, which is what a dispatch
    // to its executor would do, without wrapping the call for the executor.
    if (const auto* own = executor.target<boost::asio::io_context::executor_type>();
        own != nullptr && *own == context_.get_executor() && own->running_in_this_thread()) {
      std::move(handler)(ec);
      return;
    }
    boost::asio::dispatch(executor, [h = std::move(handler), ec]() mutable { std::move(h)(ec); });
  }

  // Hands `ec` to the waiter, if any, through a post. Its cancellation
  // slot is cleared there, before it resumes: this may run inside the
  // slot's own handler.
  void complete(boost::system::error_code ec) {
    if (!waiter_) return;
    auto handler = std::move(*waiter_);
    waiter_.reset();
    auto slot = std::exchange(slot_, boost::asio::cancellation_slot());
    boost::asio::post(waiter_executor_, [h = std::move(handler), slot, ec]() mutable {
      if (slot.is_connected()) slot.clear();
      std::move(h)(ec);
    });
    work_.reset();
  }

  boost::asio::io_context& context_;
  std::string buffer_;  // body bytes not yet taken
  bool unbounded_ = false;

 private:
  template <class Handler>
  void start_wait(Handler handler) {
    // One reader at a time; a second one lets the first go.
    complete(boost::asio::error::operation_aborted);
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    boost::asio::any_io_executor executor = boost::asio::get_associated_executor(handler, context_.get_executor());
    if (aborted_) {
      boost::asio::post(executor,
                        [h = std::move(handler)]() mutable { std::move(h)(boost::asio::error::operation_aborted); });
      return;
    }
    waiter_.emplace(std::move(handler));
    waiter_executor_ = executor;
    work_.emplace(context_.get_executor());
    if (slot.is_connected()) {
      slot_ = slot;
      slot.assign([weak = weak_from_this()](boost::asio::cancellation_type type) {
        if (type == boost::asio::cancellation_type::none) return;
        if (auto t = weak.lock()) t->cancel();
      });
    }
  }

  std::optional<boost::asio::any_completion_handler<void(boost::system::error_code)>> waiter_;
  boost::asio::any_io_executor waiter_executor_;
  boost::asio::cancellation_slot slot_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
};

}  // namespace vellgard::platform::net
