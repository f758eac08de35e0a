#pragma once
// Internal to net/server: the two protocol front ends, each serving one
// accepted connection on the worker that owns its socket, and the response
// pump they share. Not included outside src/platform/net/server (it pulls in
// Asio and Beast).
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <chrono>
#include <cstddef>
#include <string_view>

#include <algorithm>
#include <array>
#include <atomic>
#include <span>

#include "platform/net/body_stream.hpp"
#include "platform/net/deadline.hpp"
#include "platform/net/server/server.hpp"

namespace vellgard::platform::net::detail {

// What the accept loop and both front ends share: their log target, the
// completion token of their waits (errors as values, no exceptions), and
// the size of one read of a client.
inline constexpr std::string_view kLogTarget = "vellgard::net";
inline constexpr auto kUse = boost::asio::as_tuple(boost::asio::use_awaitable);
inline constexpr std::size_t kReadSize = 16 * 1024;

// The bytes of unfinished request bodies that all connections of a server
// hold together, and its bound. Shared by the workers, so one atomic count.
class BodyBudget {
 public:
  explicit BodyBudget(std::size_t limit) : limit_(limit) {}
  std::size_t limit() const { return limit_; }
  // Takes n bytes if that stays within the bound.
  bool take(std::size_t n) {
    std::size_t held = held_.load(std::memory_order_relaxed);
    do {
      if (n > limit_ - held) return false;
    } while (!held_.compare_exchange_weak(held, held + n, std::memory_order_relaxed));
    return true;
  }
  void give_back(std::size_t n) { held_.fetch_sub(n, std::memory_order_relaxed); }

 private:
  std::size_t limit_;
  std::atomic<std::size_t> held_{0};
};

// One unfinished request body's share of the budget, given back when the
// body is complete (release) or dropped (destruction).
class BodyShare {
 public:
  explicit BodyShare(BodyBudget* budget) : budget_(budget) {}
  ~BodyShare() { release(); }
  BodyShare(const BodyShare&) = delete;
  BodyShare& operator=(const BodyShare&) = delete;

  // Makes the share at least `total` bytes. False, with a warning logged,
  // when that would pass the budget: the body is then refused (503).
  bool cover(std::size_t total);
  void release() {
    if (budget_ != nullptr) budget_->give_back(held_);
    held_ = 0;
  }

 private:
  BodyBudget* budget_;
  std::size_t held_ = 0;
};

struct ServeContext {
  const Handler* handler = nullptr;
  std::size_t body_limit = kDefaultBodyLimit;
  ClientLimits limits;
  BodyBudget* body_budget = nullptr;
};

// Total size of a request head (request line and header fields) that the
// front ends accept; a larger head is answered 431.
inline constexpr std::uint32_t kHeaderLimit = 64 * 1024;

inline constexpr char kHttp2Preface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
inline constexpr std::size_t kHttp2PrefaceSize = sizeof(kHttp2Preface) - 1;

// A buffer of the calling worker thread for the first read of a connection
// (the protocol sniff): what the connection keeps of it is copied out, so a
// connection that sends nothing holds no buffer of its own.
inline constexpr std::size_t kScratchSize = 16 * 1024;
inline std::span<char> read_scratch() {
  thread_local std::array<char, kScratchSize> buffer;
  return buffer;
}

// Where one response's body bytes go: the HTTP/1.1 connection (chunked or
// raw) or an HTTP/2 stream (DATA frames).
class ResponseSink {
 public:
  virtual ~ResponseSink() = default;
  // Sends one non-empty piece; resumes once the connection has taken it
  // (so a stream holds at most one piece). False when the client is gone.
  virtual boost::asio::awaitable<bool> write(std::string_view data) = 0;
  // Ends the body normally. False when the client is gone.
  virtual boost::asio::awaitable<bool> finish() = 0;
  // Ends the body as failed, after the bytes already given were sent.
  virtual boost::asio::awaitable<void> abort() = 0;
};

// Pulls the body stream piece by piece into the sink, asking for the next
// piece only once the last was taken. True when the body ended normally and
// was sent; false when the stream failed (the sink was aborted) or the
// client went away. The stream is not destroyed here: the caller drops it,
// which stops whatever work feeds it.
boost::asio::awaitable<bool> pump(BodyStream& body, ResponseSink& sink);

// Enforces the client limits of one connection (the request head, the
// keep-alive idle time, body progress, a client that takes no reply bytes,
// the linger before a close) through the worker's deadline queue: setting a
// limit is an assignment, with no system call and no timer of its own, and
// a limit is met within one tick of the queue (DeadlineQueue::kTick, 50 ms)
// after it passes, never before. When one runs out the socket is closed:
// every wait on it ends, and the connection ends without a word (nginx does
// the same), its descriptor freed.
class Watchdog {
 public:
  using Clock = Deadline::Clock;

  explicit Watchdog(boost::asio::ip::tcp::socket& socket) : socket_(socket), deadline_(&Watchdog::on_expiry, this) {}

  void expire_at(Clock::time_point t) { deadline_.set(t); }
  void expire_in(Clock::duration d) { deadline_.set_in(d); }
  // The proxy itself is waiting: no limit runs.
  void exempt() { deadline_.clear(); }
  // A limit ran out (and closed the socket).
  bool ran_out() const { return ran_out_; }

 private:
  static void on_expiry(void* owner) {
    auto* self = static_cast<Watchdog*>(owner);
    self->ran_out_ = true;
    boost::system::error_code ignored;
    self->socket_.close(ignored);
  }

  boost::asio::ip::tcp::socket& socket_;
  Deadline deadline_;
  bool ran_out_ = false;
};

// The socket is in non-blocking mode (the front ends read what has arrived
// without waiting, after a wait for input). `initial` holds the bytes
// already read while sniffing the protocol; they are the start of the
// connection's input.
// `accepted` is when the connection was accepted: the limit on the first
// request head runs from there.
boost::asio::awaitable<void> serve_http1(boost::asio::ip::tcp::socket socket, boost::beast::flat_buffer initial,
                                         const ServeContext& ctx, Watchdog::Clock::time_point accepted);
boost::asio::awaitable<void> serve_http2(boost::asio::ip::tcp::socket socket, boost::beast::flat_buffer initial,
                                         const ServeContext& ctx, Watchdog::Clock::time_point accepted);

}  // namespace vellgard::platform::net::detail
