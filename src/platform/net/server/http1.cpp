// The HTTP/1.1 front end: Beast's request parser fed from a connection
// buffer of our own, replies framed by hand so that a small reply leaves in
// one write.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
// Beast's parser trips a false maybe-uninitialized warning on an optional
// content length in sanitizer builds.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#pragma GCC diagnostic pop

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "platform/net/server/front_end.hpp"
#include "platform/net/quiet_socket.hpp"
#include "platform/text/ascii.hpp"

namespace vellgard::platform::net::detail {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

// The read that waits for a request (and watches the client during an
// exchange) has room for this much: most requests arrive in one such read,
// and an idle connection holds no more.
constexpr std::size_t kFirstRead = 4 * 1024;
// After a reply that closes the connection, the client's input is read and
// dropped for this long at most (see linger_close).
constexpr std::chrono::seconds kLinger{2};
// Bodies up to this size are copied behind the head so the reply leaves in
// one write of one buffer; larger ones go as a second buffer of the same
// write.
constexpr std::size_t kInlineBody = 16 * 1024;
// While a streamed reply waits for its next piece, input that arrives is
// kept for the next request, up to this much.
constexpr std::size_t kMaxBufferedWhileStreaming = 64 * 1024;
constexpr std::size_t kFieldsReserved = 16;
// A chunk-size line with its extensions is held to this many bytes (an
// honest client sends a few), and a chunked body's trailer section to the
// header limit: the parser keeps an unfinished line or trailer section in
// the buffer, which would otherwise grow for as long as the client sends.
constexpr std::size_t kChunkLineLimit = 4 * 1024;

using text::ascii_iequals;
// An event of the connection's own loop that a completion handler reports
// to the coroutine waiting for it.
using Signal = asio::experimental::channel<void(error_code)>;

// Fills a Request straight from the parser's callbacks, so the header
// fields are stored once, in our own container.
class RequestParser final : public http::basic_parser<true> {
 public:
  RequestParser(Request& request, std::size_t limit, BodyBudget* budget)
      : request_(request), body_limit_(limit), share_(budget) {
    header_limit(kHeaderLimit);
    body_limit(boost::none);  // the limit is enforced below, with our own outcome
    eager(true);
  }

  bool too_large() const { return too_large_; }
  // The body would have passed the server's budget of unfinished bodies.
  bool over_budget() const { return over_budget_; }
  // The head was taken and a body follows: a failure from here on is the
  // body's.
  bool body_started() const { return body_started_; }
  bool chunk_line_too_long() const { return chunk_line_too_long_; }
  // The body is complete (or will be read no further): its share of the
  // budget is given back.
  void release_share() { share_.release(); }
  bool expects_continue() const { return expect_continue_; }
  int version() const { return version_; }

 private:
  void on_request_impl(http::verb, beast::string_view method, beast::string_view target, int version,
                       error_code&) override {
    request_.method.assign(method.data(), method.size());
    request_.target.assign(target.data(), target.size());
    // Room for the fields of most requests, so that the list is not
    // regrown field by field.
    request_.headers.entries.reserve(kFieldsReserved);
    version_ = version;
  }

  void on_response_impl(int, beast::string_view, int, error_code&) override {}

  void on_field_impl(http::field, beast::string_view name, beast::string_view value, error_code&) override {
    std::string key(name.data(), name.size());
    text::ascii_lower_in_place(key);
    if (key == "expect" && ascii_iequals(std::string_view(value.data(), value.size()), "100-continue")) {
      expect_continue_ = true;
    }
    if (key == "transfer-encoding") {
      saw_transfer_encoding_ = true;
      if (auto last = last_token(std::string_view(value.data(), value.size())); !last.empty()) {
        last_coding_chunked_ = ascii_iequals(last, "chunked");
      }
    }
    request_.headers.entries.emplace_back(std::move(key), std::string(value.data(), value.size()));
  }

  // A transfer coding list that does not end in chunked leaves the body's
  // end unknown: read as "no body", its bytes would be served as the next
  // request. Such a request is refused, and so is one that also carries a
  // Content-Length (the parser refuses some orders of the two; this covers
  // the rest).
  void on_header_impl(error_code& ec) override {
    if (saw_transfer_encoding_ && (!last_coding_chunked_ || request_.headers.contains("content-length"))) {
      ec = http::error::bad_transfer_encoding;
      return;
    }
    take_absolute_form(request_);
    // A body of known length is allocated whole (see on_body_init_impl),
    // so its share is taken whole, as soon as the head is in.
    if (const auto length = content_length(); length && *length <= body_limit_ &&
                                              !share_.cover(static_cast<std::size_t>(*length))) {
      over_budget_ = true;
      ec = http::error::body_limit;
    }
  }

  // The last non-empty element of a comma-separated list, without blanks.
  static std::string_view last_token(std::string_view list) {
    std::string_view last;
    while (!list.empty()) {
      auto comma = list.find(',');
      std::string_view item = list.substr(0, comma);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (!item.empty()) last = item;
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
    return last;
  }

  void on_body_init_impl(const boost::optional<std::uint64_t>& content_length, error_code& ec) override {
    body_started_ = true;
    if (content_length && *content_length > body_limit_) {
      too_large_ = true;
      ec = http::error::body_limit;
      return;
    }
    if (content_length) request_.body.reserve(static_cast<std::size_t>(*content_length));
  }

  std::size_t on_body_impl(beast::string_view body, error_code& ec) override { return append(body, ec); }

  // A line that arrived whole is held to the same bound as one that is
  // still arriving (see unfinished_chunk_failure).
  void on_chunk_header_impl(std::uint64_t, beast::string_view extensions, error_code& ec) override {
    if (extensions.size() > kChunkLineLimit) {
      chunk_line_too_long_ = true;
      ec = http::error::bad_chunk_extension;
    }
  }

  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code& ec) override {
    return append(body, ec);
  }

  void on_finish_impl(error_code&) override {}

  std::size_t append(beast::string_view body, error_code& ec) {
    std::size_t room = body_limit_ - request_.body.size();
    if (!share_.cover(request_.body.size() + std::min(room, body.size()))) {
      over_budget_ = true;
      ec = http::error::body_limit;
      return body.size();
    }
    if (body.size() > room) {
      request_.body.append(body.data(), room);
      too_large_ = true;
      ec = http::error::body_limit;
      return body.size();
    }
    request_.body.append(body.data(), body.size());
    return body.size();
  }

  Request& request_;
  std::size_t body_limit_;
  BodyShare share_;
  int version_ = 11;
  bool too_large_ = false;
  bool over_budget_ = false;
  bool body_started_ = false;
  bool chunk_line_too_long_ = false;
  bool expect_continue_ = false;
  bool saw_transfer_encoding_ = false;
  bool last_coding_chunked_ = false;
};

// BodyFailed: the head was complete, then the body's framing broke; the
// request goes to the handler marked so (Request::body_error), and the
// connection closes after the reply.
// OverBudget: the body would pass the server's budget of unfinished bodies.
enum class ReadOutcome { Complete, TooLarge, OverBudget, HeaderTooLarge, Malformed, BodyFailed, Gone };

// Why a chunked body that the parser holds unfinished in `pending` (what it
// has not taken) is refused, or nothing while it is within bounds. Past the
// head, the parser takes body bytes as they come, so what it leaves is an
// unfinished chunk-size line (after the line end of the chunk before it) or,
// behind the last chunk's line, an unfinished trailer section.
std::string chunk_line_failure() { return fmt::format("chunk-size line longer than {} bytes", kChunkLineLimit); }

std::optional<std::string> unfinished_chunk_failure(std::string_view pending) {
  if (pending.starts_with("\r\n")) pending.remove_prefix(2);
  const std::size_t line_end = pending.find("\r\n");
  if (std::min(line_end, pending.size()) > kChunkLineLimit) return chunk_line_failure();
  if (line_end != std::string_view::npos && pending.size() - line_end - 2 > kHeaderLimit) {
    return fmt::format("trailer section larger than {} bytes", kHeaderLimit);
  }
  return std::nullopt;
}

class Http1Connection;

// The body of one streamed reply: chunked framing, or raw bytes for an
// HTTP/1.0 client (the end of the connection marks the end of the body).
class Http1Sink final : public ResponseSink {
 public:
  // `head`: the reply head when it goes out with the first write (the
  // first piece, the end, or the abort) instead of on its own.
  Http1Sink(Http1Connection& connection, bool chunked, std::string_view head)
      : connection_(connection), chunked_(chunked), head_(head) {}
  asio::awaitable<bool> write(std::string_view data) override;
  asio::awaitable<bool> finish() override;
  // Nothing more is sent (but a head still held); the connection closes
  // without the final chunk.
  asio::awaitable<void> abort() override;

 private:
  // The head still held, once: empty afterwards.
  asio::const_buffer take_head() { return asio::buffer(std::exchange(head_, std::string_view())); }

  Http1Connection& connection_;
  bool chunked_;
  std::string_view head_;
};

// Shared, so that the connection's read (a plain completion handler, see
// start_read) can tell whether the connection is still there when it
// completes.
class Http1Connection : public std::enable_shared_from_this<Http1Connection> {
 public:
  Http1Connection(tcp::socket socket, beast::flat_buffer buffer, const ServeContext& ctx)
      : socket_(std::move(socket)),
        in_(std::move(buffer)),
        ctx_(ctx),
        watchdog_(socket_),
        read_done_(socket_.get_executor(), 1),
        gone_(socket_.get_executor()) {
    out_.reserve(1024);
  }

  // The requests are served in a race with the client going away during an
  // exchange (see on_read): that ends the exchange at once, cancelling the
  // handler and every upstream transfer it started. The race is run once
  // per connection, so that an exchange costs no more than its read.
  asio::awaitable<void> run(Watchdog::Clock::time_point accepted) {
    watchdog_.expire_at(accepted + ctx_.limits.request_head);
    co_await (serve() || gone_.async_receive(kUse));
  }

  // Writes the whole buffer sequence; the client must take some of it within
  // the send limit each time. False when the client is gone.
  template <class Buffers>
  asio::awaitable<bool> send(const Buffers& buffers) {
    std::size_t written = 0;
    if (auto done = send_now(buffers, written)) co_return *done;
    co_return co_await send_rest(buffers, written);
  }

  // send() in two steps, so that a caller whose bytes the socket takes at
  // once (most replies and every event of a stream fit its buffer) awaits
  // nothing: what the socket takes now, with the outcome when that was all
  // of it or the client is gone; then the rest, waiting for the client.
  template <class Buffers>
  std::optional<bool> send_now(const Buffers& buffers, std::size_t& written) {
    error_code ec;
    written = socket_.write_some(buffers, ec);
    if (!ec && written == asio::buffer_size(buffers)) return true;
    if (ec && ec != asio::error::would_block) return false;
    return std::nullopt;
  }

  template <class Buffers>
  asio::awaitable<bool> send_rest(const Buffers& buffers, std::size_t written) {
    beast::buffers_suffix<Buffers> rest(buffers);
    rest.consume(written);
    watchdog_.expire_in(ctx_.limits.send_stall);
    auto [wec, n] = co_await asio::async_write(
        socket_, rest,
        [this, sent = std::size_t{0}](const error_code& error, std::size_t done) mutable -> std::size_t {
          if (error) return 0;
          if (done != sent) {
            sent = done;
            watchdog_.expire_in(ctx_.limits.send_stall);
          }
          return 64 * 1024;
        },
        kUse);
    watchdog_.exempt();
    co_return !wec;
  }

 private:
  // The connection's one read of the client, into the free space of in_:
  // the next request's bytes, and during an exchange the watch on the
  // client. The same pending read serves both, so that an exchange starts
  // no read of its own and cancels none. While it is pending, in_ is left
  // alone. A buffer holding part of a request gets room for more than the
  // first read's size, so that the parser gets the rest in one piece.
  // Between requests, and after a read that took all there was, the read
  // touches the socket only once input arrives (quiet_socket.hpp).
  void start_read() {
    reading_ = true;
    async_read_quiet(socket_, in_.prepare(in_.size() > 0 ? kReadSize : kFirstRead),
                     [weak = weak_from_this()](const error_code& ec, std::size_t n) {
                       if (auto self = weak.lock()) self->on_read(ec, n);
                     });
  }

  // Input is kept for the next request. During an exchange, the end of the
  // client's input, or a failure, means the client is gone, which ends the
  // exchange (see run); a client that pipelines more than
  // kMaxBufferedWhileStreaming is not read further until the exchange ends,
  // only watched for a failure of the socket. Outside an exchange, the
  // reader waiting in read_request resumes.
  void on_read(error_code ec, std::size_t n) {
    reading_ = false;
    if (!ec) in_.commit(n);
    if (!in_exchange_) {
      read_done_.try_send(ec);
      return;
    }
    if (ec) {
      end_exchange();
    } else if (in_.size() < kMaxBufferedWhileStreaming) {
      start_read();
    } else {
      watch_error();
    }
  }

  // The client is gone during an exchange.
  void end_exchange() {
    client_gone_ = true;
    gone_.try_send(error_code());
  }

  // Only a failure of the socket ends this wait (or the cancelling of the
  // socket's operations, when the exchange is over).
  void watch_error() {
    watching_error_ = true;
    socket_.async_wait(tcp::socket::wait_error, [weak = weak_from_this()](const error_code& ec) {
      auto self = weak.lock();
      if (!self) return;
      self->watching_error_ = false;
      if (self->in_exchange_ && (ec != asio::error::operation_aborted || self->watchdog_.ran_out())) {
        self->end_exchange();
      }
    });
  }

  // Completes with the pending read's outcome. A wait that is cancelled
  // (the server stopping) leaves the read pending: the connection ends, and
  // its socket with it.
  auto wait_read() { return read_done_.async_receive(kUse); }

  // Ends the pending read early; what it had read by then is kept. Its
  // outcome is not judged here: a closed or failed socket shows again in
  // the next read, after the input already kept has been answered.
  asio::awaitable<void> settle_read() {
    error_code ignored;
    socket_.cancel(ignored);
    co_await wait_read();
  }

  asio::awaitable<void> serve() {
    for (bool first = true;; first = false) {
      Request request;
      RequestParser parser(request, ctx_.body_limit, ctx_.body_budget);
      ReadOutcome outcome = co_await read_request(parser, first);
      parser.release_share();
      switch (outcome) {
        case ReadOutcome::OverBudget:
          co_await write_error_and_close(503);
          co_return;
        case ReadOutcome::BodyFailed:
          request.body_error = std::move(body_failure_);
          break;
        case ReadOutcome::Gone:
          co_return;
        case ReadOutcome::Malformed:
          co_await write_error_and_close(400);
          co_return;
        case ReadOutcome::HeaderTooLarge:
          co_await write_error_and_close(431);
          co_return;
        case ReadOutcome::TooLarge:
          request.body_too_large = true;
          break;
        case ReadOutcome::Complete:
          break;
      }
      Exchange exchange;
      exchange.close = outcome == ReadOutcome::TooLarge || outcome == ReadOutcome::BodyFailed || !parser.keep_alive();
      exchange.head = request.method == "HEAD";
      exchange.http10 = parser.version() < 11;

      // The handler and the reply run under a watch on the client (see
      // on_read).
      watchdog_.exempt();
      in_exchange_ = true;
      if (!reading_) {
        if (in_.size() < kMaxBufferedWhileStreaming) start_read();
        else watch_error();
      }
      const bool sent = co_await respond(request, exchange);
      in_exchange_ = false;
      if (!sent || client_gone_) co_return;
      if (watching_error_) {
        error_code ignored;
        socket_.cancel(ignored);
      }
      if (exchange.close) {
        co_await linger_close();
        co_return;
      }
    }
  }

  struct Exchange {
    bool close = false;
    bool head = false;
    bool http10 = false;
  };

  // Runs the handler and sends its reply. False when the connection must
  // end without more (the client is gone, or a streamed body failed).
  // `request` is the caller's, taken from here.
  asio::awaitable<bool> respond(Request& request, Exchange& exchange) {
    std::optional<Response> response;
    std::optional<std::string> failure;
    try {
      response.emplace(co_await (*ctx_.handler)(std::move(request)));
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (failure) {
      // Nobody waits for the reply of a cancelled handler.
      if (co_await cancelled()) co_return false;
      VG_ERROR(kLogTarget, "handler error: {}", *failure);
    }
    if (!response) {
      // A failed handler costs its own request, not the connection and the
      // pipelined requests behind it.
      response.emplace();
      response->status = 500;
      response->body = std::string();
    }
    if (auto c = response->headers.get("connection"); c && ascii_iequals(*c, "close")) exchange.close = true;
    if (!response->is_stream()) {
      const auto buffers = reply_bytes(*response, exchange);
      std::size_t written = 0;
      if (auto done = send_now(buffers, written)) co_return *done;
      co_return co_await send_rest(buffers, written);
    }

    auto stream = std::move(std::get<BodyStreamPtr>(response->body));
    const bool with_body = response_has_body(response->status, exchange.head);
    // HTTP/1.0 has no chunked framing: a streamed body goes out raw and the
    // end of the connection marks its end.
    if (with_body && exchange.http10) exchange.close = true;
    out_.clear();
    append_head(*response, exchange);
    out_.append(with_body && !exchange.http10 ? "transfer-encoding: chunked\r\n\r\n" : "\r\n");
    // When the body's first piece is already there (a service often sends
    // its head and first event together), the head waits for it so that
    // both leave in one write; otherwise it goes at once.
    const bool hold_head = with_body && stream->ready();
    if (!hold_head && !co_await send(asio::buffer(out_))) co_return false;
    if (!with_body) co_return true;  // the stream is dropped unread
    Http1Sink sink(*this, !exchange.http10, hold_head ? std::string_view(out_) : std::string_view());
    try {
      co_return co_await pump(*stream, sink);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    // Cancelled, or the stream failed in a way of its own: either way the
    // connection ends here.
    if (!co_await cancelled()) VG_ERROR(kLogTarget, "body stream error: {}", *failure);
    co_return false;
  }

  // Whether the exchange was cancelled (its client gone, or the server
  // stopping): what failed then is the cancellation, not the work.
  asio::awaitable<bool> cancelled() {
    auto state = co_await asio::this_coro::cancellation_state;
    co_return client_gone_ || state.cancelled() != asio::cancellation_type::none;
  }

  // Feeds `data` to the parser until it stops taking bytes; `used` is how
  // much it took. The outcome once the request is complete or refused,
  // nothing while it needs more input. A body whose framing fails leaves
  // its reason in body_failure_.
  std::optional<ReadOutcome> parse(RequestParser& parser, asio::const_buffer data, std::size_t& used) {
    const char* bytes = static_cast<const char*>(data.data());
    used = 0;
    for (;;) {
      error_code ec;
      const std::size_t n = parser.put(asio::buffer(bytes + used, data.size() - used), ec);
      used += n;
      if (parser.over_budget()) return ReadOutcome::OverBudget;
      if (parser.too_large()) return ReadOutcome::TooLarge;
      if (ec == http::error::header_limit) return ReadOutcome::HeaderTooLarge;
      if (ec && ec != http::error::need_more) {
        if (!parser.body_started()) return ReadOutcome::Malformed;
        body_failure_ =
            parser.chunk_line_too_long() ? chunk_line_failure() : fmt::format("invalid chunked encoding: {}", ec.message());
        return ReadOutcome::BodyFailed;
      }
      if (!ec && parser.is_done()) return ReadOutcome::Complete;
      if (ec || n == 0 || used == data.size()) {
        if (ec && parser.body_started() && parser.chunked()) {
          auto failure = unfinished_chunk_failure(std::string_view(bytes + used, data.size() - used));
          if (failure) {
            body_failure_ = std::move(*failure);
            return ReadOutcome::BodyFailed;
          }
        }
        return std::nullopt;
      }
    }
  }

  // Reads one request, through the connection's one read (see start_read).
  // Input kept from the last exchange is parsed first.
  asio::awaitable<ReadOutcome> read_request(RequestParser& parser, bool first) {
    bool continue_sent = false;
    bool body_timing = false;
    bool started = in_.size() > 0;
    if (!first) {
      if (started) watchdog_.expire_in(ctx_.limits.request_head);
      else watchdog_.expire_in(ctx_.limits.keep_alive);
    }
    for (;;) {
      if (in_.size() > 0) {
        // Input kept from the last exchange, with the watch's read still
        // pending: the read ends before the input is parsed.
        if (reading_) co_await settle_read();
        if (!started) {
          started = true;
          watchdog_.expire_in(ctx_.limits.request_head);
        }
        std::size_t used = 0;
        const auto outcome = parse(parser, in_.data(), used);
        in_.consume(used);
        if (outcome) co_return *outcome;
      }
      // A large request's buffer is not kept for the next one (nor is it
      // given back under a pending read: what that read took is parsed
      // first).
      if (in_.size() == 0 && in_.capacity() > kFirstRead) {
        if (reading_) co_await settle_read();
        if (in_.size() > 0) continue;
        in_.shrink_to_fit();
      }
      if (parser.is_header_done() && !body_timing) {
        body_timing = true;
        watchdog_.expire_in(ctx_.limits.body_progress);
      }
      if (!continue_sent && parser.is_header_done() && parser.expects_continue() && parser.version() >= 11) {
        continue_sent = true;
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        if (!co_await send(asio::buffer(kContinue))) co_return ReadOutcome::Gone;
        watchdog_.expire_in(ctx_.limits.body_progress);
      }
      // End of input, mid-request or between requests, or a failure (a
      // limit that ran out closed the socket).
      if (!reading_) start_read();
      if (auto [ec] = co_await wait_read(); ec) co_return ReadOutcome::Gone;
      if (!started && in_.size() > 0) {
        started = true;
        watchdog_.expire_in(ctx_.limits.request_head);
      }
      if (body_timing) watchdog_.expire_in(ctx_.limits.body_progress);
    }
  }

  void append_head(const Response& response, const Exchange& exchange) {
    auto status = static_cast<unsigned>(response.status);
    auto reason = http::obsolete_reason(static_cast<http::status>(status));
    out_.append("HTTP/1.1 ");
    append_decimal(status);
    out_.push_back(' ');
    out_.append(reason.data(), reason.size());
    out_.append("\r\n");
    for (const auto& [name, value] : response.headers.entries) {
      // The framing is ours to write.
      if (ascii_iequals(name, "content-length") || ascii_iequals(name, "transfer-encoding") ||
          ascii_iequals(name, "connection")) {
        continue;
      }
      out_.append(name).append(": ").append(value).append("\r\n");
    }
    if (exchange.close) {
      out_.append("connection: close\r\n");
    } else if (exchange.http10) {
      // An HTTP/1.0 client closes after the reply unless told otherwise.
      out_.append("connection: keep-alive\r\n");
    }
  }

  void append_decimal(std::size_t n) {
    char digits[24];
    out_.append(digits, std::to_chars(digits, digits + sizeof digits, n).ptr);
  }

  // The head and body of a reply whose body is bytes: one piece in out_ when
  // the body is small, else out_ and the body.
  std::array<asio::const_buffer, 2> reply_bytes(const Response& response, const Exchange& exchange) {
    const auto& body = std::get<std::string>(response.body);
    out_.clear();
    append_head(response, exchange);
    const bool status_body = response_has_body(response.status, false);
    if (status_body) {
      out_.append("content-length: ");
      append_decimal(body.size());
      out_.append("\r\n");
    }
    out_.append("\r\n");
    std::string_view sent = status_body && !exchange.head ? std::string_view(body) : std::string_view();
    if (sent.size() <= kInlineBody) {
      out_.append(sent);
      return {asio::buffer(out_), asio::const_buffer()};
    }
    return {asio::buffer(out_), asio::buffer(sent)};
  }

  asio::awaitable<void> write_error_and_close(unsigned status) {
    out_.clear();
    auto reason = http::obsolete_reason(static_cast<http::status>(status));
    fmt::format_to(std::back_inserter(out_), "HTTP/1.1 {} {}\r\ncontent-length: 0\r\nconnection: close\r\n\r\n",
                   status, std::string_view(reason.data(), reason.size()));
    if (co_await send(asio::buffer(out_))) co_await linger_close();
  }

  // Closing a socket with unread input makes the kernel send a reset, which
  // can destroy the reply before the client has read it. So: end our side,
  // then read and drop the client's input for a short while.
  asio::awaitable<void> drain_input() {
    std::array<char, 16 * 1024> sink;
    std::size_t total = 0;
    while (total < 8 * 1024 * 1024) {
      auto [ec, n] = co_await socket_.async_read_some(asio::buffer(sink), kUse);
      if (ec) co_return;
      total += n;
    }
  }

  asio::awaitable<void> linger_close() {
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) co_return;
    watchdog_.expire_in(kLinger);
    co_await drain_input();
  }

  friend class Http1Sink;

  tcp::socket socket_;
  beast::flat_buffer in_;
  const ServeContext& ctx_;
  Watchdog watchdog_;
  std::string out_;
  // Why the body of the request being read could not be read.
  std::string body_failure_;
  // The read (see start_read): pending or not, and where it reports how it
  // ended, outside an exchange.
  bool reading_ = false;
  Signal read_done_;
  // Cancelled when the client goes away during an exchange (see run).
  Signal gone_;
  bool client_gone_ = false;
  // Whether a request is being answered.
  bool in_exchange_ = false;
  // The wait for a failure of the socket (see watch_error) is pending.
  bool watching_error_ = false;
};

asio::awaitable<bool> Http1Sink::write(std::string_view data) {
  std::size_t written = 0;
  if (!chunked_) {
    const std::array<asio::const_buffer, 2> buffers{take_head(), asio::buffer(data)};
    if (auto done = connection_.send_now(buffers, written)) co_return *done;
    co_return co_await connection_.send_rest(buffers, written);
  }
  char size_line[24];
  auto end = fmt::format_to(size_line, "{:x}\r\n", data.size());
  const std::array<asio::const_buffer, 4> buffers{take_head(),
                                                  asio::buffer(size_line, static_cast<std::size_t>(end - size_line)),
                                                  asio::buffer(data), asio::buffer("\r\n", 2)};
  if (auto done = connection_.send_now(buffers, written)) co_return *done;
  co_return co_await connection_.send_rest(buffers, written);
}

asio::awaitable<bool> Http1Sink::finish() {
  static constexpr std::string_view kLastChunk = "0\r\n\r\n";
  const asio::const_buffer head = take_head();
  if (!chunked_) {
    if (head.size() == 0) co_return true;
    co_return co_await connection_.send(head);
  }
  co_return co_await connection_.send(std::array<asio::const_buffer, 2>{head, asio::buffer(kLastChunk)});
}

asio::awaitable<void> Http1Sink::abort() {
  const asio::const_buffer head = take_head();
  if (head.size() > 0) co_await connection_.send(head);
}

}  // namespace

asio::awaitable<void> serve_http1(tcp::socket socket, beast::flat_buffer initial, const ServeContext& ctx,
                                  Watchdog::Clock::time_point accepted) {
  auto connection = std::make_shared<Http1Connection>(std::move(socket), std::move(initial), ctx);
  co_await connection->run(accepted);
}

}  // namespace vellgard::platform::net::detail
