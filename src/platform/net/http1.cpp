// The HTTP/1.1 front end: Beast's request parser fed from a connection
// buffer of our own, replies framed by hand so that a small reply leaves in
// one write.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
// Beast's parser trips a false maybe-uninitialized warning on an optional
// content length in sanitizer builds.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#pragma GCC diagnostic pop

#include <array>
#include <chrono>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "platform/net/front_end.hpp"

namespace vellgard::platform::net::detail {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadSize = 16 * 1024;
// Bodies up to this size are copied behind the head so the reply leaves in
// one write of one buffer; larger ones go as a second buffer of the same
// write.
constexpr std::size_t kInlineBody = 16 * 1024;
// While a streamed reply waits for its next piece, input that arrives is
// kept for the next request, up to this much.
constexpr std::size_t kMaxBufferedWhileStreaming = 64 * 1024;

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Fills a Request straight from the parser's callbacks, so the header
// fields are stored once, in our own container.
class RequestParser final : public http::basic_parser<true> {
 public:
  RequestParser(Request& request, std::size_t limit) : request_(request), body_limit_(limit) {
    header_limit(kHeaderLimit);
    body_limit(boost::none);  // the limit is enforced below, with our own outcome
    eager(true);
  }

  bool too_large() const { return too_large_; }
  bool expects_continue() const { return expect_continue_; }
  int version() const { return version_; }

 private:
  void on_request_impl(http::verb, beast::string_view method, beast::string_view target, int version,
                       error_code&) override {
    request_.method.assign(method.data(), method.size());
    request_.target.assign(target.data(), target.size());
    version_ = version;
  }

  void on_response_impl(int, beast::string_view, int, error_code&) override {}

  void on_field_impl(http::field, beast::string_view name, beast::string_view value, error_code&) override {
    std::string key(name.data(), name.size());
    for (char& c : key) c = lower(c);
    if (key == "expect" && iequals(std::string_view(value.data(), value.size()), "100-continue")) {
      expect_continue_ = true;
    }
    request_.headers.entries.emplace_back(std::move(key), std::string(value.data(), value.size()));
  }

  void on_header_impl(error_code&) override {}

  void on_body_init_impl(const boost::optional<std::uint64_t>& content_length, error_code& ec) override {
    if (content_length && *content_length > body_limit_) {
      too_large_ = true;
      ec = http::error::body_limit;
      return;
    }
    if (content_length) request_.body.reserve(static_cast<std::size_t>(*content_length));
  }

  std::size_t on_body_impl(beast::string_view body, error_code& ec) override { return append(body, ec); }

  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}

  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code& ec) override {
    return append(body, ec);
  }

  void on_finish_impl(error_code&) override {}

  std::size_t append(beast::string_view body, error_code& ec) {
    std::size_t room = body_limit_ - request_.body.size();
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
  int version_ = 11;
  bool too_large_ = false;
  bool expect_continue_ = false;
};

enum class ReadOutcome { Complete, TooLarge, HeaderTooLarge, Malformed, Gone };

class Http1Connection {
 public:
  Http1Connection(tcp::socket socket, beast::flat_buffer buffer, const ServeContext& ctx)
      : socket_(std::move(socket)), in_(std::move(buffer)), ctx_(ctx) {
    out_.reserve(1024);
  }

  asio::awaitable<void> run() {
    for (;;) {
      Request request;
      RequestParser parser(request, ctx_.body_limit);
      ReadOutcome outcome = co_await read_request(parser);
      switch (outcome) {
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
      bool close = outcome == ReadOutcome::TooLarge || !parser.keep_alive();
      bool head = request.method == "HEAD";
      // HTTP/1.0 has no chunked framing: a streamed body goes out raw and
      // the end of the connection marks its end.
      const bool http10 = parser.version() < 11;

      auto pending = (*ctx_.handler)(std::move(request));
      Response response = co_await std::move(pending);
      if (auto c = response.headers.get("connection"); c && iequals(*c, "close")) close = true;

      if (response.is_stream() && http10) close = true;
      bool ok = response.is_stream() ? co_await write_stream(response, close, head, !http10)
                                     : co_await write_bytes(response, close, head);
      if (!ok) co_return;
      if (close) {
        co_await linger_close();
        co_return;
      }
    }
  }

 private:
  asio::awaitable<ReadOutcome> read_request(RequestParser& parser) {
    bool continue_sent = false;
    for (;;) {
      if (in_.size() > 0) {
        error_code ec;
        std::size_t used = parser.put(in_.data(), ec);
        in_.consume(used);
        if (parser.too_large()) co_return ReadOutcome::TooLarge;
        if (!ec) {
          if (parser.is_done()) co_return ReadOutcome::Complete;
          if (used > 0) continue;
        } else if (ec == http::error::header_limit) {
          co_return ReadOutcome::HeaderTooLarge;
        } else if (ec != http::error::need_more) {
          co_return ReadOutcome::Malformed;
        }
      }
      if (!continue_sent && parser.is_header_done() && parser.expects_continue() && parser.version() >= 11) {
        continue_sent = true;
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [wec, wn] = co_await asio::async_write(socket_, asio::buffer(kContinue), kUse);
        if (wec) co_return ReadOutcome::Gone;
      }
      auto [ec, n] = co_await socket_.async_read_some(in_.prepare(kReadSize), kUse);
      if (ec) co_return ReadOutcome::Gone;  // end of input, mid-request or between requests
      in_.commit(n);
    }
  }

  void append_head(const Response& response, bool close) {
    auto status = static_cast<unsigned>(response.status);
    auto reason = http::obsolete_reason(static_cast<http::status>(status));
    out_.append("HTTP/1.1 ");
    fmt::format_to(std::back_inserter(out_), "{} ", status);
    out_.append(reason.data(), reason.size());
    out_.append("\r\n");
    for (const auto& [name, value] : response.headers.entries) {
      // The framing is ours to write.
      if (iequals(name, "content-length") || iequals(name, "transfer-encoding") || iequals(name, "connection")) {
        continue;
      }
      out_.append(name).append(": ").append(value).append("\r\n");
    }
    if (close) out_.append("connection: close\r\n");
  }

  static bool status_has_body(unsigned status) { return status >= 200 && status != 204 && status != 304; }

  asio::awaitable<bool> write_bytes(const Response& response, bool close, bool head) {
    const auto& body = std::get<std::string>(response.body);
    out_.clear();
    append_head(response, close);
    bool with_body = status_has_body(response.status);
    if (with_body) fmt::format_to(std::back_inserter(out_), "content-length: {}\r\n", body.size());
    out_.append("\r\n");
    if (!with_body || head) body_sent_ = std::string_view{};
    else body_sent_ = body;
    error_code ec;
    if (body_sent_.size() <= kInlineBody) {
      out_.append(body_sent_);
      std::tie(ec, std::ignore) = co_await asio::async_write(socket_, asio::buffer(out_), kUse);
    } else {
      std::array<asio::const_buffer, 2> buffers{asio::buffer(out_), asio::buffer(body_sent_)};
      std::tie(ec, std::ignore) = co_await asio::async_write(socket_, buffers, kUse);
    }
    co_return !ec;
  }

  // Reads (and keeps) input until the client closes or fails; returns then.
  // Run against the next piece of a stream so that a client that goes away
  // is seen at once, not at the next write.
  asio::awaitable<void> watch_client() {
    for (;;) {
      if (in_.size() >= kMaxBufferedWhileStreaming) {
        asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
        co_await never.async_wait(kUse);
        co_return;  // cancelled: the piece arrived first
      }
      auto [ec, n] = co_await socket_.async_read_some(in_.prepare(kReadSize), kUse);
      if (ec) {
        if (ec != asio::error::operation_aborted) client_gone_ = true;
        co_return;
      }
      in_.commit(n);
    }
  }

  asio::awaitable<bool> write_stream(Response& response, bool close, bool head, bool chunked) {
    auto stream = std::move(std::get<std::unique_ptr<BodyStream>>(response.body));
    out_.clear();
    append_head(response, close);
    bool with_body = status_has_body(response.status) && !head;
    out_.append(with_body && chunked ? "transfer-encoding: chunked\r\n\r\n" : "\r\n");
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(out_), kUse);
    if (ec || !with_body) co_return !ec;

    for (;;) {
      auto next = stream->next_chunk();
      auto watch = watch_client();
      auto first = co_await (std::move(next) || std::move(watch));
      if (first.index() == 1 || client_gone_) {
        // The client went away (or its read failed): dropping the stream
        // cancels whatever work feeds it.
        co_return false;
      }
      auto piece = std::move(std::get<0>(first));
      if (!piece) co_return false;  // stream error: no final chunk, the connection closes
      if (!*piece) break;
      const std::string& data = **piece;
      if (data.empty()) continue;  // an empty chunk would end the body
      if (!chunked) {
        auto [wec, wn] = co_await asio::async_write(socket_, asio::buffer(data), kUse);
        if (wec) co_return false;
        continue;
      }
      char size_line[24];
      auto end = fmt::format_to(size_line, "{:x}\r\n", data.size());
      std::array<asio::const_buffer, 3> buffers{asio::buffer(size_line, static_cast<std::size_t>(end - size_line)),
                                                asio::buffer(data), asio::buffer("\r\n", 2)};
      auto [wec, wn] = co_await asio::async_write(socket_, buffers, kUse);
      if (wec) co_return false;
    }
    if (!chunked) co_return true;
    static constexpr std::string_view kLastChunk = "0\r\n\r\n";
    auto [wec, wn] = co_await asio::async_write(socket_, asio::buffer(kLastChunk), kUse);
    co_return !wec;
  }

  asio::awaitable<void> write_error_and_close(unsigned status) {
    out_.clear();
    auto reason = http::obsolete_reason(static_cast<http::status>(status));
    fmt::format_to(std::back_inserter(out_), "HTTP/1.1 {} {}\r\ncontent-length: 0\r\nconnection: close\r\n\r\n",
                   status, std::string_view(reason.data(), reason.size()));
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(out_), kUse);
    if (!ec) co_await linger_close();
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
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(2));
    auto drain = drain_input();
    auto wait = timer.async_wait(kUse);
    co_await (std::move(drain) || std::move(wait));
  }

  tcp::socket socket_;
  beast::flat_buffer in_;
  const ServeContext& ctx_;
  std::string out_;
  std::string_view body_sent_;
  bool client_gone_ = false;
};

}  // namespace

asio::awaitable<void> serve_http1(tcp::socket socket, beast::flat_buffer initial, const ServeContext& ctx) {
  Http1Connection connection(std::move(socket), std::move(initial), ctx);
  co_await connection.run();
}

}  // namespace vellgard::platform::net::detail
