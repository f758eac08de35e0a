#include "platform/net/client/plain_http.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "platform/net/client/client_transfer.hpp"
#include "platform/net/deadline.hpp"
#include "platform/net/quiet_socket.hpp"
#include "platform/net/client/transfer_failure.hpp"
#include "platform/text/ascii.hpp"

namespace vellgard::platform::net::plain {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = Pool::Clock;
using boost::system::error_code;

namespace {

// One read from the service at most (the body bound is checked between
// reads, so a paused transfer holds at most the bound and one read more).
// Reads start smaller: most replies fit, and a thousand requests waiting
// on a slow service then hold a quarter of the memory.
constexpr std::size_t kReadSize = 16 * 1024;
constexpr std::size_t kFirstReadSize = 4 * 1024;
// The largest reply head accepted.
constexpr std::uint32_t kHeaderLimit = 100 * 1024;
// The longest chunk-size line (with its extensions) or trailer section.
constexpr std::size_t kFramingLimit = 8 * 1024;
constexpr std::string_view kFramingTooLong = "chunk framing longer than 8192 bytes";

using text::ascii_lowered;
using Cause = TransferFailure::Cause;

// Reads one reply: the head into `headers` (names lower-cased), the body
// into `body` as it arrives, whatever its framing (length, chunks, or until
// the connection closes).
class ReplyParser final : public http::basic_parser<false> {
 public:
  ReplyParser(Headers& headers, std::string& body, bool head_request) : headers_(headers), body_(body) {
    body_limit(boost::none);
    header_limit(kHeaderLimit);
    eager(true);
    // A reply to HEAD announces a body it does not carry.
    skip(head_request);
  }

  int status = 0;

 private:
  void on_request_impl(http::verb, boost::beast::string_view, boost::beast::string_view, int, error_code&) override {}
  void on_response_impl(int code, boost::beast::string_view, int, error_code&) override {
    // After an informational head, the next one replaces it.
    status = code;
    headers_.entries.clear();
  }
  void on_field_impl(http::field, boost::beast::string_view name, boost::beast::string_view value,
                     error_code&) override {
    headers_.entries.emplace_back(ascii_lowered(std::string_view(name.data(), name.size())),
                                  std::string(value.data(), value.size()));
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(boost::beast::string_view piece, error_code&) override {
    body_.append(piece.data(), piece.size());
    return piece.size();
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view piece, error_code&) override {
    body_.append(piece.data(), piece.size());
    return piece.size();
  }
  void on_finish_impl(error_code&) override {}

  Headers& headers_;
  std::string& body_;
};

bool has_header(const Headers& headers, std::string_view name) { return headers.get(name).has_value(); }

class PlainTransfer final : public ClientBody::Transfer, public Pool::Member {
 public:
  PlainTransfer(const std::shared_ptr<Pool>& pool, const tcp::endpoint& endpoint, const HttpClientSettings& settings,
                std::string url)
      : Transfer(pool->context()),
        pool_(pool.get()),
        endpoint_(endpoint),
        total_(settings.total_timeout),
        connect_(settings.connect_timeout),
        keepalive_(settings.tcp_keepalive),
        url_(std::move(url)) {
    pool_->attach(this);
    head_headers_.entries.reserve(8);
  }

  ~PlainTransfer() override {
    if (pool_ != nullptr) pool_->detach(this);
  }

  void begin(ClientRequest& request, const Target& target) {
    const std::string& method = request.method;
    const bool with_body = !request.body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
    std::size_t size = method.size() + target.path_and_query.size() + target.host_header.size() + 64;
    for (const auto& [name, value] : request.headers.entries) size += name.size() + value.size() + 4;
    head_.reserve(size);
    head_.append(method).append(" ").append(target.path_and_query).append(" HTTP/1.1\r\n");
    if (!has_header(request.headers, "host")) head_.append("Host: ").append(target.host_header).append("\r\n");
    for (const auto& [name, value] : request.headers.entries) {
      head_.append(name).append(value.empty() ? ":" : ": ").append(value).append("\r\n");
    }
    if (with_body && !has_header(request.headers, "content-length")) {
      head_.append("Content-Length: ").append(std::to_string(request.body.size())).append("\r\n");
    }
    head_.append("\r\n");
    body_ = std::move(request.body);
    parser_.emplace(head_headers_, buffer_, method == "HEAD");
    head_request_ = method == "HEAD";

    if (total_) total_deadline_ = saturating_deadline(Clock::now(), *total_);
    if (auto kept = pool_->take(endpoint_)) {
      socket_.emplace(std::move(kept->socket));
      in_ = std::move(kept->buffer);
      reused_ = true;
      connected_ = true;
      arm(total_deadline_);
      send();
    } else {
      connect();
    }
  }

  std::optional<HttpError> body_failure() const override {
    if (aborted_) return cancelled_error();
    if (failed_) return body_error(failure_);
    return std::nullopt;
  }

  HttpError send_failure() const override {
    if (failed_) return send_error(failure_, url_);
    return nothing_returned(url_);
  }

  // Pool::Member: the worker stops. Everything tied to its loop goes now,
  // on its thread; handlers still queued find the transfer finished.
  void on_pool_closed() override {
    pool_ = nullptr;
    close_all();
    socket_.reset();
    deadline_.clear();
    if (!finished_) {
      finished_ = true;
      aborted_ = true;
    }
    notify(asio::error::operation_aborted);
  }

 private:
  std::shared_ptr<PlainTransfer> self() { return std::static_pointer_cast<PlainTransfer>(shared_from_this()); }

  void stop() override { close_all(); }

  // The reader took what was held: a paused transfer reads on, from the
  // loop (never inside the reader's own call, whose loop would miss what
  // arrives meanwhile).
  void on_taken() override {
    if (!paused_ || resume_posted_ || finished_) return;
    resume_posted_ = true;
    asio::post(context_, [weak = weak_from_this()] {
      auto t = std::static_pointer_cast<PlainTransfer>(weak.lock());
      if (!t) return;
      t->resume_posted_ = false;
      if (t->finished_ || !t->paused_ || t->reading_) return;
      t->paused_ = false;
      if (t->advance()) t->notify();
    });
  }

  // The one limit that runs (time_point::max(): none), in the worker's
  // deadline queue.
  void arm(Clock::time_point deadline) { deadline_.set(deadline); }

  // The total limit, or the connect limit while connecting: a time-out
  // before the connection stood is a connect failure.
  static void on_deadline(void* owner) {
    auto t = static_cast<PlainTransfer*>(owner)->self();
    if (t->finished_) return;
    t->fail(Cause::TimedOut, {}, 0);
    t->notify();
  }

  void connect() {
    socket_.emplace(context_);
    error_code ec;
    socket_->open(endpoint_.protocol(), ec);
    if (!ec) socket_->set_option(tcp::no_delay(true), ec);
    if (!ec && keepalive_) {
      socket_->set_option(asio::socket_base::keep_alive(true), ec);
      const int seconds = static_cast<int>(keepalive_->count());
      if (!ec && (::setsockopt(socket_->native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds) != 0 ||
                  ::setsockopt(socket_->native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds) != 0)) {
        ec = error_code(errno, boost::system::system_category());
      }
    }
    connect_started_ = Clock::now();
    if (ec) {
      fail_connect(ec);
      notify();
      return;
    }
    Clock::time_point deadline = total_deadline_;
    if (connect_) deadline = std::min(deadline, saturating_deadline(connect_started_, *connect_));
    arm(deadline);
    socket_->async_connect(endpoint_, [t = self()](const error_code& ec) { t->on_connected(ec); });
  }

  void on_connected(const error_code& ec) {
    if (finished_) return;
    if (ec) {
      fail_connect(ec);
      notify();
      return;
    }
    connected_ = true;
    if (connect_ && saturating_deadline(connect_started_, *connect_) < total_deadline_) arm(total_deadline_);
    send();
  }

  void fail_connect(const error_code& ec) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - connect_started_).count();
    fail(Cause::Connect,
         fmt::format("Failed to connect to {} port {} after {} ms: Couldn't connect to server",
                     endpoint_.address().to_string(), endpoint_.port(), ms),
         ec.value());
  }

  void send() {
    const std::array<asio::const_buffer, 2> pieces{asio::buffer(head_), asio::buffer(body_)};
    asio::async_write(*socket_, pieces, [t = self()](const error_code& ec, std::size_t n) { t->on_sent(ec, n); });
  }

  void on_sent(const error_code& ec, std::size_t written) {
    if (finished_) return;
    if (ec) {
      if (written == 0 && replace_refusing_connection()) return;
      fail(Cause::Other, fmt::format("Send failure: {}", ec.message()), ec.value());
      notify();
      return;
    }
    read();
  }

  void read() {
    reading_ = true;
    detail::async_read_quiet(*socket_, in_.prepare(read_size_),
                             [t = self()](const error_code& ec, std::size_t n) { t->on_read(ec, n); });
  }

  void on_read(const error_code& ec, std::size_t n) {
    reading_ = false;
    if (finished_) return;
    in_.commit(n);
    if (n > 0) received_any_ = true;
    if (n == read_size_) read_size_ = kReadSize;  // more is coming: larger reads
    if (ec) read_end_ = ec;
    if (advance()) notify();
  }

  // Parses what has arrived, then reads on unless the reader holds enough
  // or the transfer ended; a read that ended the connection is dealt with
  // once every byte before it is parsed. True when the waiter has news.
  bool advance() {
    bool news = parse();
    if (finished_) return true;
    if (held_enough()) {
      paused_ = true;
      return news;
    }
    if (read_end_) {
      const error_code ec = *read_end_;
      read_end_.reset();
      if (ec == asio::error::eof) {
        on_closed_by_service();
      } else {
        fail(Cause::Other, fmt::format("Recv failure: {}", ec.message()), ec.value());
      }
      return news || finished_;
    }
    read();
    return news;
  }

  bool held_enough() const { return !unbounded_ && buffer_.size() >= kPauseAt; }

  // True when the head arrived or body bytes were added.
  bool parse() {
    bool news = false;
    while (in_.size() > 0 && !held_enough()) {
      error_code ec;
      const std::size_t before = buffer_.size();
      const std::size_t used = parser_->put(in_.data(), ec);
      // Read again from the head's start, as the parser has not yet taken it.
      if (ec && !parser_->is_header_done() &&
          (ec == http::error::bad_transfer_encoding || ec == http::error::bad_content_length) &&
          drop_length_beside_chunked()) {
        parser_.emplace(head_headers_, buffer_, head_request_);
        continue;
      }
      in_.consume(used);
      if (buffer_.size() != before) news = true;
      if (!head_done_ && parser_->is_header_done() && parser_->status < 100) {
        fail(Cause::Other, std::string(kBadStatus), 0);
        return true;
      }
      // The head may be done while the body asks for more.
      if (!head_done_ && parser_->is_header_done() && parser_->status >= 200) {
        head_done_ = true;
        status_ = static_cast<std::uint16_t>(parser_->status);
        news = true;
      }
      if (ec == http::error::need_more) {
        // Past the head, what waits unparsed is a chunk-size line with its
        // extensions, or the trailers: bounded, as a head is.
        if (used == 0 && parser_->is_header_done() && in_.size() > kFramingLimit) {
          fail(Cause::Other, std::string(kFramingTooLong), 0);
          return true;
        }
        break;
      }
      if (ec) {
        fail(Cause::Other, ec.message(), 0);
        return true;
      }
      if (parser_->is_done()) {
        if (!head_done_) {
          // An informational head: the reply proper follows.
          parser_.emplace(head_headers_, buffer_, head_request_);
          continue;
        }
        end_normally(parser_->keep_alive() && in_.size() == 0 && !framing_in_doubt_);
        return true;
      }
      if (used == 0) break;
    }
    return news;
  }

  // A head with both Content-Length and chunked Transfer-Encoding, which
  // the parser refuses: the chunks frame the body and the length goes, and
  // the connection is not reused, since the service and whatever stands
  // between may disagree on where the reply ends. False when the head (all
  // in the buffer once the parser has judged it) is not such a head.
  bool drop_length_beside_chunked() {
    auto* data = static_cast<char*>(in_.data().data());
    const std::string_view all(data, in_.size());
    const std::size_t end = all.find("\r\n\r\n");
    if (end == std::string_view::npos) return false;
    struct Line {
      std::size_t at, size;
    };
    std::vector<Line> lengths;
    bool chunked = false;
    for (std::size_t at = all.find("\r\n") + 2; at < end + 2;) {
      const std::size_t eol = all.find("\r\n", at);
      const std::string_view line = all.substr(at, eol - at);
      const std::size_t colon = line.find(':');
      const std::string_view name = line.substr(0, colon == std::string_view::npos ? 0 : colon);
      if (text::ascii_iequals(name, "content-length")) lengths.push_back({at, eol + 2 - at});
      if (text::ascii_iequals(name, "transfer-encoding") &&
          ascii_lowered(line.substr(colon + 1)).find("chunked") != std::string::npos) {
        chunked = true;
      }
      at = eol + 2;
    }
    if (!chunked || lengths.empty()) return false;
    std::string head;
    std::size_t from = 0;
    for (const Line& l : lengths) {
      head.append(all.substr(from, l.at - from));
      from = l.at + l.size;
    }
    head.append(all.substr(from));
    in_.clear();
    const auto room = in_.prepare(head.size());
    std::memcpy(room.data(), head.data(), head.size());
    in_.commit(head.size());
    framing_in_doubt_ = true;
    return true;
  }

  void on_closed_by_service() {
    if (!received_any_) {
      fail(Cause::Other, std::string(kEmptyReply), 0);
      return;
    }
    if (!parser_->got_some()) {
      // Only informational heads came: the reply ended before it began.
      fail(Cause::Other, std::string(kEmptyReply), 0);
      return;
    }
    error_code ec;
    parser_->put_eof(ec);
    if (!ec && head_done_ && parser_->is_done()) {
      end_normally(false);  // a body that ends with the connection
      return;
    }
    const auto remaining = head_done_ ? parser_->content_length_remaining() : boost::none;
    fail(Cause::Other,
         remaining ? fmt::format("transfer closed with {} bytes remaining to read", *remaining)
                   : std::string("transfer closed with outstanding read data remaining"),
         0);
  }

  // A pooled connection that took not one byte of the request: the service
  // had closed it. The request goes on a new connection instead; nothing of
  // it has reached the service. Once a byte is written nothing is sent again.
  bool replace_refusing_connection() {
    if (!reused_ || retried_ || received_any_) return false;
    retried_ = true;
    reused_ = false;
    connected_ = false;
    close_all();
    in_.clear();
    read_end_.reset();
    head_headers_.entries.clear();
    parser_.emplace(head_headers_, buffer_, head_request_);
    connect();
    return true;
  }

  void end_normally(bool reusable) {
    finished_ = true;
    cancel_timer();
    if (reusable && pool_ != nullptr && socket_ && socket_->is_open()) {
      pool_->give_back(endpoint_, Pool::Connection{std::move(*socket_), std::move(in_)});
      socket_.reset();
    } else {
      close_socket();
    }
  }

  void fail(Cause cause, std::string detail, int os_errno) {
    failed_ = true;
    failure_.cause = cause;
    failure_.detail = std::move(detail);
    failure_.os_errno = os_errno;
    failure_.connected = connected_;
    finished_ = true;
    close_all();
  }

  void cancel_timer() { deadline_.clear(); }

  void close_socket() {
    if (!socket_) return;
    error_code ignored;
    socket_->close(ignored);  // queued handlers run with operation_aborted
  }

  void close_all() {
    cancel_timer();
    close_socket();
  }

  Pool* pool_;  // null once the pool has gone
  tcp::endpoint endpoint_;
  std::optional<std::chrono::milliseconds> total_;
  std::optional<std::chrono::milliseconds> connect_;
  std::optional<std::chrono::seconds> keepalive_;
  std::string url_;

  std::string head_;
  std::string body_;
  bool head_request_ = false;

  std::optional<tcp::socket> socket_;
  Deadline deadline_{&PlainTransfer::on_deadline, this};
  Clock::time_point total_deadline_ = Clock::time_point::max();
  Clock::time_point connect_started_;
  bool connected_ = false;
  bool reused_ = false;
  bool retried_ = false;

  std::optional<ReplyParser> parser_;
  boost::beast::flat_buffer in_;
  std::size_t read_size_ = kFirstReadSize;
  bool reading_ = false;
  bool received_any_ = false;
  std::optional<error_code> read_end_;  // how the last read ended, not yet acted on
  bool paused_ = false;
  bool resume_posted_ = false;

  bool failed_ = false;
  TransferFailure failure_;
  bool framing_in_doubt_ = false;  // the reply carried two framings
};

}  // namespace

Pool::Pool(asio::io_context& context, std::optional<std::chrono::seconds> max_idle)
    : context_(context), max_idle_(max_idle), expiry_(&Pool::on_expiry, this) {}

Pool::~Pool() {
  while (running_ != nullptr) {
    Member* m = running_;
    detach(m);
    m->on_pool_closed();
  }
}

// One byte is read into here and dropped: whatever an idle connection
// receives ends it.
namespace {
thread_local char g_stirred_byte;
}  // namespace

void Pool::watch(Idle& idle) {
  detail::async_read_quiet(
      idle.connection.socket, asio::buffer(&g_stirred_byte, 1),
      [weak = weak_from_this(), id = idle.id](const error_code& ec, std::size_t) {
        if (ec == asio::error::operation_aborted) return;  // taken, dropped, or the pool went
        if (auto pool = weak.lock()) pool->close_stirred(id);
      },
      &idle.stirred);
}

void Pool::close_stirred(std::uint64_t id) {
  auto it = std::find_if(idle_.begin(), idle_.end(), [&](const Idle& i) { return i.id == id; });
  if (it != idle_.end()) idle_.erase(it);  // closes it
}

void Pool::drop_older_than(Clock::time_point limit) {
  while (!idle_.empty() && idle_.front().since <= limit) idle_.pop_front();
}

// The pool's deadline is the expiry of its oldest idle connection; it is
// moved on lazily, when it passes.
void Pool::arm_expiry() {
  if (!max_idle_ || idle_.empty()) {
    expiry_.clear();
    return;
  }
  const auto at = saturating_deadline(idle_.front().since, *max_idle_);
  if (!expiry_.pending() || at < expiry_.at()) expiry_.set(at);
}

void Pool::on_expiry(void* owner) {
  auto* pool = static_cast<Pool*>(owner);
  pool->drop_older_than(Clock::now() - *pool->max_idle_);
  pool->arm_expiry();
}

std::optional<Pool::Connection> Pool::take(const tcp::endpoint& endpoint) {
  if (idle_.empty()) return std::nullopt;
  if (max_idle_) drop_older_than(Clock::now() - *max_idle_);
  for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
    // A stirred connection is left to its watch, which closes it.
    if (it->endpoint != endpoint || it->stirred) continue;
    error_code ignored;
    it->connection.socket.cancel(ignored);  // ends the watch
    Connection connection = std::move(it->connection);
    idle_.erase(std::next(it).base());
    return connection;
  }
  return std::nullopt;
}

void Pool::give_back(const tcp::endpoint& endpoint, Connection connection) {
  if (idle_.size() >= kMaxIdle) idle_.pop_front();
  idle_.push_back(Idle{next_id_++, endpoint, std::move(connection), Clock::now()});
  watch(idle_.back());
  arm_expiry();
}

void Pool::attach(Member* m) {
  m->prev = nullptr;
  m->next = running_;
  if (running_ != nullptr) running_->prev = m;
  running_ = m;
}

void Pool::detach(Member* m) {
  if (m->prev != nullptr) {
    m->prev->next = m->next;
  } else if (running_ == m) {
    running_ = m->next;
  } else {
    return;  // not attached (the pool let it go already)
  }
  if (m->next != nullptr) m->next->prev = m->prev;
  m->prev = m->next = nullptr;
}

std::shared_ptr<ClientBody::Transfer> start(const std::shared_ptr<Pool>& pool, const Target& target,
                                            ClientRequest& request, const HttpClientSettings& settings,
                                            std::string url) {
  auto transfer = std::make_shared<PlainTransfer>(pool, target.endpoint, settings, std::move(url));
  transfer->begin(request, target);
  return transfer;
}

}  // namespace vellgard::platform::net::plain
