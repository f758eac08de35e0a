// The HTTP/2 front end (cleartext, prior knowledge): an nghttp2 server
// session per connection, driven by one reader and one writer coroutine on
// the connection's worker. Each request stream is handled by a coroutine of
// its own once its request is complete.
#include <nghttp2/nghttp2.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "platform/net/server/front_end.hpp"
#include "platform/text/ascii.hpp"

namespace vellgard::platform::net::detail {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

// Output collected from the session before it is written.
constexpr std::size_t kWriteBatch = 64 * 1024;
constexpr std::uint32_t kMaxConcurrentStreams = 128;
// The stream window a client starts with (the server does not change it).
constexpr std::size_t kInitialWindow = NGHTTP2_INITIAL_WINDOW_SIZE;
// The connection window, and so the request body bytes that the unfinished
// requests of one connection hold together: window for a body's bytes goes
// back only once the body is complete or dropped, and a stream beyond it
// waits for window.
constexpr std::int32_t kConnectionWindow = 8 * 1024 * 1024;

bool is_hop_by_hop(std::string_view name) {
  return name == "connection" || name == "keep-alive" || name == "transfer-encoding" || name == "upgrade" ||
         name == "proxy-connection" || name == "content-length";
}

struct Stream {
  Stream(int32_t stream_id, const asio::any_io_executor& ex, BodyBudget* budget)
      : id(stream_id), share(budget), drained(ex) {}

  int32_t id;
  Request request;
  std::size_t header_bytes = 0;
  bool head = false;       // a HEAD request: the reply carries no body
  bool head_done = false;  // the request's header block is complete
  bool dispatched = false;
  // nghttp2 has closed the stream, the server has reset it, or the
  // connection is gone: nothing may be submitted for it any more.
  bool closed = false;

  // Request body bytes received (without padding), and when the request
  // last made progress (opened, or a piece of its body arrived).
  std::size_t received = 0;
  std::chrono::steady_clock::time_point last_progress = std::chrono::steady_clock::now();
  // The body's share of the server's budget, and the bytes it holds of the
  // connection window; both go back when the body is complete or dropped.
  BodyShare share;
  std::size_t window_held = 0;
  // The body would have passed the budget: it is dropped as it arrives and
  // the request is answered 503 once it is complete.
  bool over_budget = false;

  // Response body bytes waiting to be read by the data provider.
  std::string pending;
  std::size_t offset = 0;
  std::chrono::steady_clock::time_point pending_since{};
  bool eof = false;     // no more bytes after `pending`
  asio::steady_timer drained;  // woken when `pending` has been taken
  asio::cancellation_signal cancel;
};

class Http2Connection;

// The body of one streamed reply, as DATA frames of its stream.
class Http2Sink final : public ResponseSink {
 public:
  Http2Sink(Http2Connection& connection, std::shared_ptr<Stream> stream)
      : connection_(connection), stream_(std::move(stream)) {}
  asio::awaitable<bool> write(std::string_view data) override;
  asio::awaitable<bool> finish() override;
  asio::awaitable<void> abort() override;

 private:
  Http2Connection& connection_;
  std::shared_ptr<Stream> stream_;
};

class Http2Connection : public std::enable_shared_from_this<Http2Connection> {
 public:
  using Clock = std::chrono::steady_clock;

  Http2Connection(tcp::socket socket, const ServeContext& ctx)
      : socket_(std::move(socket)), ctx_(ctx), wake_(socket_.get_executor()) {}

  ~Http2Connection() {
    if (session_ != nullptr) nghttp2_session_del(session_);
  }

  bool init() {
    nghttp2_session_callbacks* callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &on_data_chunk_recv);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &on_frame_recv);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &on_stream_close);
    nghttp2_session_callbacks_set_on_frame_not_send_callback(callbacks, &on_frame_not_send);
    nghttp2_option* option = nullptr;
    if (nghttp2_option_new(&option) != 0) {
      nghttp2_session_callbacks_del(callbacks);
      return false;
    }
    // Request bodies are given window only as far as the body limit allows
    // (see on_data_chunk_recv), so a client cannot park more than that per
    // stream.
    nghttp2_option_set_no_auto_window_update(option, 1);
    int rv = nghttp2_session_server_new2(&session_, callbacks, this, option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);
    if (rv != 0) return false;
    nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
                                         {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kHeaderLimit}};
    return nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 2) == 0 &&
           nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow) == 0;
  }

  asio::awaitable<void> run(beast::flat_buffer initial, Clock::time_point accepted) {
    auto self = shared_from_this();
    in_ = std::move(initial);
    idle_since_ = accepted;
    last_write_progress_ = accepted;
    police_by(accepted + ctx_.limits.keep_alive);
    try {
      auto reader = read_loop();
      auto writer = write_loop();
      co_await (std::move(reader) || std::move(writer));
    } catch (const std::exception&) {
      // Cancelled at stop; the streams are closed below all the same.
    }
    shutdown();
  }

  friend class Http2Sink;

 private:
  // ---- input -------------------------------------------------------------

  bool feed() {
    auto data = in_.data();
    ssize_t used = nghttp2_session_mem_recv(session_, static_cast<const uint8_t*>(data.data()), data.size());
    if (used < 0) return false;
    in_.consume(static_cast<std::size_t>(used));
    wake();
    return nghttp2_session_want_read(session_) != 0 || nghttp2_session_want_write(session_) != 0;
  }

  // Ends on a failed read or a session error, which ends the connection
  // and cancels every handler and stream of it.
  //
  // At the end of input the client may only have shut down its sending
  // side and still wait for replies, or it may be gone. To tell the two
  // apart at once, a PING goes out: a client that has closed its socket
  // answers it with a reset, which ends the connection here; one that only
  // stopped sending gets its replies, and the writer ends the connection
  // when they are sent.
  asio::awaitable<void> read_loop() {
    if (!feed()) co_return;
    for (;;) {
      auto [ec, n] = co_await socket_.async_read_some(in_.prepare(kReadSize), kUse);
      if (ec == asio::error::eof) break;
      if (ec) co_return;
      in_.commit(n);
      if (!feed()) co_return;
    }
    input_ended_ = true;
    if (replies_outstanding()) nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr);
    wake();
    auto [ec] = co_await socket_.async_wait(tcp::socket::wait_error, kUse);
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  }

  // ---- client limits ---------------------------------------------------
  //
  // One deadline of the worker's queue (deadline.hpp) per connection, set
  // to the earliest moment a limit could run out: an event that starts a
  // limit moves it earlier if need be (an assignment, no system call), and
  // progress that pushes a limit later changes nothing until the deadline
  // passes, when police() looks at every limit and sets the next one. A
  // limit is met within one tick of the queue (DeadlineQueue::kTick, 50 ms)
  // after it passes, never before.

  void police_by(Clock::time_point at) {
    if (!police_.pending() || at < police_.at()) police_.set(at);
  }

  static void on_police(void* owner) { static_cast<Http2Connection*>(owner)->police(); }

  // Ends the connection: a request head not complete in time (nothing else
  // can use the connection meanwhile), a client that takes none of the
  // pending reply bytes. No streams for the keep-alive time: GOAWAY, after
  // which the writer ends the connection. A request body that stops
  // arriving costs its own stream only, so the other streams go on.
  void police() {
    const auto& limits = ctx_.limits;
    const auto now = Clock::now();
    auto next = Clock::time_point::max();
    // Whether the limit ending at `at` has run out; if not, it counts for
    // the next look.
    auto ran_out = [&](Clock::time_point at) {
      if (at <= now) return true;
      next = std::min(next, at);
      return false;
    };
    if (writing_ && ran_out(last_write_progress_ + limits.send_stall)) return end_connection();
    for (const auto& [id, stream] : streams_) {
      if (!stream->head_done) {
        if (ran_out(stream->last_progress + limits.request_head)) return end_connection();
      } else if (!stream->dispatched && !stream->closed && ran_out(stream->last_progress + limits.body_progress)) {
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_CANCEL);
        close_stream(*stream);
        wake();
        continue;
      }
      if (stream->pending.size() > stream->offset &&
          ran_out(std::max(stream->pending_since, last_write_progress_) + limits.send_stall)) {
        return end_connection();
      }
    }
    // While a write is under way the idle limit waits for its end (see
    // write_loop).
    if (streams_.empty() && !going_away_ && !writing_ && ran_out(idle_since_ + limits.keep_alive)) {
      going_away_ = true;
      nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                            NGHTTP2_NO_ERROR, nullptr, 0);
      wake();
    }
    if (next != Clock::time_point::max()) police_.set(next);
  }

  // Closing the socket ends the reader, and with it the connection.
  void end_connection() {
    error_code ignored;
    socket_.close(ignored);
  }

  // A request that is complete and not yet answered to the end. Requests
  // still incomplete when the input ended never will be.
  bool replies_outstanding() const {
    for (const auto& [id, stream] : streams_) {
      if (stream->dispatched && !stream->closed) return true;
    }
    return false;
  }

  // ---- output ------------------------------------------------------------

  void wake() { wake_.cancel(); }

  asio::awaitable<void> write_loop() {
    for (;;) {
      out_.clear();
      while (out_.size() < kWriteBatch) {
        const uint8_t* data = nullptr;
        ssize_t n = nghttp2_session_mem_send(session_, &data);
        if (n < 0) co_return;
        if (n == 0) break;
        // The memory is the session's until the next call: copy it now.
        out_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      }
      if (out_.empty()) {
        if (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0) co_return;
        if (input_ended_ && !replies_outstanding()) co_return;
        if (going_away_) co_return;
        wake_.expires_at(asio::steady_timer::time_point::max());
        auto [wec] = co_await wake_.async_wait(kUse);
        if (wec && wec != asio::error::operation_aborted) co_return;
        continue;
      }
      writing_ = true;
      last_write_progress_ = Clock::now();
      police_by(last_write_progress_ + ctx_.limits.send_stall);
      auto [ec, n] = co_await asio::async_write(
          socket_, asio::buffer(out_),
          [this, sent = std::size_t{0}](const error_code& error, std::size_t total) mutable -> std::size_t {
            if (error) return 0;
            if (total != sent) {
              sent = total;
              last_write_progress_ = Clock::now();
            }
            return 64 * 1024;
          },
          kUse);
      writing_ = false;
      last_write_progress_ = Clock::now();
      if (ec) co_return;
      if (streams_.empty()) police_by(idle_since_ + ctx_.limits.keep_alive);
    }
  }

  void shutdown() {
    police_.clear();
    for (auto& [id, stream] : streams_) close_stream(*stream);
    streams_.clear();
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  static void close_stream(Stream& stream) {
    if (stream.closed) return;
    stream.closed = true;
    stream.drained.cancel();
    // Cancels the handler or the body stream's wait, so that work on behalf
    // of a stream nobody reads stops at once.
    stream.cancel.emit(asio::cancellation_type::terminal);
  }

  // ---- request streams ---------------------------------------------------

  Stream* find(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  // The stream's body is complete or dropped: the window and the budget it
  // held go back.
  void let_go_of_body(Stream& stream) {
    give_back_window(stream.window_held);
    stream.window_held = 0;
    stream.share.release();
  }

  // Gives the connection window of n received body bytes back to the
  // client, in steps of half the initial window, so that a small body costs
  // no frame of its own. At most that much is owed, so the window the held
  // bodies leave is never kept from the client.
  void give_back_window(std::size_t n) {
    window_owed_ += n;
    if (window_owed_ < kInitialWindow / 2) return;
    nghttp2_submit_window_update(session_, NGHTTP2_FLAG_NONE, 0, static_cast<int32_t>(window_owed_));
    window_owed_ = 0;
  }

  void dispatch(Stream& stream) {
    if (stream.dispatched) return;
    stream.dispatched = true;
    let_go_of_body(stream);
    auto self = shared_from_this();
    auto handle = streams_.at(stream.id);
    asio::post(socket_.get_executor(), [self, handle] {
      // A stream reset in the same read as its request (or the connection
      // gone meanwhile) is never served: cancelling the signal now would
      // reach no one, as the coroutine is not yet connected to it.
      if (handle->closed) return;
      // The completion handler keeps the stream, and with it the
      // cancellation signal, alive until the coroutine has let go of its slot.
      asio::co_spawn(self->socket_.get_executor(), self->serve_stream(handle),
                     asio::bind_cancellation_slot(handle->cancel.slot(), [handle](std::exception_ptr) {}));
    });
  }

  asio::awaitable<void> serve_stream(std::shared_ptr<Stream> stream) {
    auto self = shared_from_this();
    bool replied = false;
    try {
      Response response;
      if (stream->over_budget) {
        response.status = 503;
      } else {
        auto pending = (*ctx_.handler)(std::move(stream->request));
        response = co_await std::move(pending);
      }
      if (stream->closed) co_return;
      const bool streamed = response.is_stream();
      BodyStreamPtr body;
      if (streamed) {
        body = std::move(std::get<BodyStreamPtr>(response.body));
        // A reply that may carry no body never pulls its stream.
        if (!response_has_body(response.status, stream->head)) body.reset();
      } else {
        stream->pending = std::move(std::get<std::string>(response.body));
        stream->pending_since = Clock::now();
        police_by(stream->pending_since + ctx_.limits.send_stall);
        stream->eof = true;
      }
      replied = true;
      if (!submit_response(*stream, response, streamed, body != nullptr)) co_return;
      wake();
      if (body) {
        Http2Sink sink(*this, stream);
        co_await pump(*body, sink);
      }
    } catch (const std::exception& e) {
      // Cancelled because the stream or the connection went away, or the
      // handler (or its body stream) failed: then the stream is reset, and
      // the other streams of the connection go on.
      if (!stream->closed) {
        VG_ERROR(kLogTarget, "{}: {}", replied ? "body stream error" : "handler error", e.what());
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_INTERNAL_ERROR);
        wake();
      }
    }
  }

  // `streamed`: the handler gave a body stream (its length is unknown);
  // `provider`: that stream is relayed as DATA.
  bool submit_response(Stream& stream, const Response& response, bool streamed, bool provider) {
    std::vector<nghttp2_nv> nva;
    nva.reserve(response.headers.entries.size() + 2);
    auto add = [&](std::string_view name, std::string_view value) {
      nghttp2_nv nv;
      nv.name = reinterpret_cast<uint8_t*>(const_cast<char*>(name.data()));
      nv.namelen = name.size();
      nv.value = reinterpret_cast<uint8_t*>(const_cast<char*>(value.data()));
      nv.valuelen = value.size();
      nv.flags = NGHTTP2_NV_FLAG_NONE;
      nva.push_back(nv);
    };
    char status[8];
    auto status_end = fmt::format_to(status, "{}", response.status);
    add(":status", std::string_view(status, static_cast<std::size_t>(status_end - status)));
    // Field names go out lower-case, as HTTP/2 requires.
    std::vector<std::string> lowered;
    lowered.reserve(response.headers.entries.size());
    for (const auto& [name, value] : response.headers.entries) {
      std::string lower = text::ascii_lowered(name);
      if (is_hop_by_hop(lower)) continue;
      lowered.push_back(std::move(lower));
      add(lowered.back(), value);
    }
    bool has_body = response_has_body(response.status, false);
    char length[24];
    if (!streamed && has_body) {
      auto end = fmt::format_to(length, "{}", stream.pending.size());
      add("content-length", std::string_view(length, static_cast<std::size_t>(end - length)));
    }
    if (stream.head || !has_body) {
      stream.pending.clear();
      stream.eof = true;
    }
    int rv;
    if (!provider && stream.pending.empty()) {
      rv = nghttp2_submit_response(session_, stream.id, nva.data(), nva.size(), nullptr);
    } else {
      nghttp2_data_provider data;
      data.source.ptr = &stream;
      data.read_callback = &read_body;
      rv = nghttp2_submit_response(session_, stream.id, nva.data(), nva.size(), &data);
    }
    return rv == 0;
  }

  asio::awaitable<void> wait_drained(Stream& stream) {
    while (!stream.closed && stream.offset < stream.pending.size()) {
      stream.drained.expires_at(asio::steady_timer::time_point::max());
      co_await stream.drained.async_wait(kUse);
    }
  }

  // ---- nghttp2 callbacks -------------------------------------------------

  static Http2Connection& self_of(void* user_data) { return *static_cast<Http2Connection*>(user_data); }

  static ssize_t read_body(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                           nghttp2_data_source* source, void*) {
    auto& stream = *static_cast<Stream*>(source->ptr);
    std::size_t available = stream.pending.size() - stream.offset;
    if (available == 0) {
      if (stream.eof) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        return 0;
      }
      return NGHTTP2_ERR_DEFERRED;
    }
    std::size_t n = std::min(length, available);
    std::memcpy(buf, stream.pending.data() + stream.offset, n);
    stream.pending_since = std::chrono::steady_clock::now();
    stream.offset += n;
    if (stream.offset == stream.pending.size()) {
      stream.pending.clear();
      stream.offset = 0;
      if (stream.eof) *flags |= NGHTTP2_DATA_FLAG_EOF;
      stream.drained.cancel();
    }
    return static_cast<ssize_t>(n);
  }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto& self = self_of(user_data);
    auto stream = std::make_shared<Stream>(frame->hd.stream_id, self.socket_.get_executor(), self.ctx_.body_budget);
    self.police_by(stream->last_progress + self.ctx_.limits.request_head);
    self.streams_.emplace(frame->hd.stream_id, std::move(stream));
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                       const uint8_t* value, size_t valuelen, uint8_t, void* user_data) {
    auto& self = self_of(user_data);
    Stream* stream = self.find(frame->hd.stream_id);
    if (stream == nullptr || stream->dispatched) return 0;
    // Sized as HTTP/2 sizes a header list: each field costs 32 bytes beyond
    // its name and value. Without that share, fields of a byte or two on the
    // wire (a repeated table index) would build lists of tens of thousands
    // of entries within the limit.
    stream->header_bytes += namelen + valuelen + 32;
    if (stream->header_bytes > kHeaderLimit) {
      // The stream is reset and the rest of its header block is only
      // decoded, never looked at: a block of thousands of references to one
      // large table entry costs no more than its bytes.
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (!n.empty() && n[0] == ':') {
      if (n == ":method") {
        stream->request.method.assign(v);
        stream->head = v == "HEAD";
      }
      else if (n == ":path") stream->request.target.assign(v);
      return 0;
    }
    stream->request.headers.entries.emplace_back(std::string(n), std::string(v));
    return 0;
  }

  // Bytes kept for a body hold their connection window until the body is
  // complete or dropped (see let_go_of_body); the window of bytes dropped
  // goes back at once. Padding and DATA of closed streams never reach here;
  // nghttp2 gives their window back itself.
  static int on_data_chunk_recv(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data,
                                size_t len, void* user_data) {
    auto& self = self_of(user_data);
    Stream* stream = self.find(stream_id);
    std::size_t kept = 0;
    if (stream != nullptr && !stream->dispatched) {
      stream->last_progress = Clock::now();
      stream->received += len;
      kept = self.keep_body(*stream, reinterpret_cast<const char*>(data), len);
      stream->window_held += kept;
    }
    self.give_back_window(len - kept);
    return 0;
  }

  // Appends what the limit and the budget allow of a piece of a stream's
  // body; returns how much was kept. Over the limit, or once the body would
  // pass the budget, the rest of the body is dropped as it arrives; the
  // request is answered (413 by the handler, 503 here) once the client has
  // finished sending, which every client handles, unlike an early reset.
  std::size_t keep_body(Stream& stream, const char* data, std::size_t len) {
    if (stream.request.body_too_large || stream.over_budget) return 0;
    std::string& body = stream.request.body;
    const std::size_t kept = std::min(len, ctx_.body_limit - body.size());
    if (!stream.share.cover(body.size() + kept)) {
      stream.over_budget = true;
      std::string().swap(body);
      let_go_of_body(stream);
      return 0;
    }
    body.append(data, kept);
    if (kept < len) stream.request.body_too_large = true;
    return kept;
  }

  // Request-body flow control, after each DATA frame of a stream. The
  // client is kept to the initial window, but never to more than the body
  // limit still allows plus one byte (the byte that tells a body over the
  // limit), so a stream can hold no more than that; once the body is over
  // the limit, the rest is dropped and the window given back in full.
  // Window goes out in steps of half the initial window, or at once when it
  // is the last the limit allows: a client keeping to flow control never
  // waits for it.
  void top_up_window(const Stream& stream) {
    const int32_t left = nghttp2_session_get_stream_local_window_size(session_, stream.id);
    if (left < 0) return;
    std::size_t want = kInitialWindow;
    bool last = false;
    if (!stream.request.body_too_large && !stream.over_budget) {
      const std::size_t allowed = ctx_.body_limit + 1 - stream.received;
      if (allowed < want) {
        want = allowed;
        last = true;
      }
    }
    const auto have = static_cast<std::size_t>(left);
    if (want > have && (last || want - have >= kInitialWindow / 2)) {
      nghttp2_submit_window_update(session_, NGHTTP2_FLAG_NONE, stream.id, static_cast<int32_t>(want - have));
    }
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    auto& self = self_of(user_data);
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    Stream* stream = self.find(frame->hd.stream_id);
    if (stream == nullptr) return 0;
    if (frame->hd.type == NGHTTP2_HEADERS && !stream->head_done) {
      stream->head_done = true;
      if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) {
        self.police_by(stream->last_progress + self.ctx_.limits.body_progress);
      }
    }
    if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
      self.dispatch(*stream);
    } else if (frame->hd.type == NGHTTP2_DATA) {
      self.top_up_window(*stream);
    }
    return 0;
  }

  static int on_stream_close(nghttp2_session*, int32_t stream_id, uint32_t, void* user_data) {
    auto& self = self_of(user_data);
    auto it = self.streams_.find(stream_id);
    if (it == self.streams_.end()) return 0;
    self.let_go_of_body(*it->second);
    close_stream(*it->second);
    self.streams_.erase(it);
    if (self.streams_.empty()) {
      self.idle_since_ = Clock::now();
      self.police_by(self.idle_since_ + self.ctx_.limits.keep_alive);
    }
    return 0;
  }

  // A reply head nghttp2 cannot send (a header block larger than it can
  // encode, for one): the stream is reset, never left without a reply, and
  // the work for it ends as for a client gone.
  static int on_frame_not_send(nghttp2_session*, const nghttp2_frame* frame, int, void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    auto& self = self_of(user_data);
    Stream* stream = self.find(frame->hd.stream_id);
    if (stream == nullptr || stream->closed) return 0;
    nghttp2_submit_rst_stream(self.session_, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_INTERNAL_ERROR);
    close_stream(*stream);
    self.wake();
    return 0;
  }

  tcp::socket socket_;
  const ServeContext& ctx_;
  nghttp2_session* session_ = nullptr;
  asio::steady_timer wake_;
  beast::flat_buffer in_;
  std::string out_;
  std::unordered_map<int32_t, std::shared_ptr<Stream>> streams_;
  // Connection window of received body bytes not yet given back.
  std::size_t window_owed_ = 0;
  bool input_ended_ = false;
  Deadline police_{&Http2Connection::on_police, this};
  bool writing_ = false;
  bool going_away_ = false;
  Clock::time_point last_write_progress_{};
  Clock::time_point idle_since_{};
};

asio::awaitable<bool> Http2Sink::write(std::string_view data) {
  Stream& stream = *stream_;
  if (stream.closed) co_return false;
  if (stream.pending.empty()) {
    stream.pending_since = std::chrono::steady_clock::now();
    connection_.police_by(stream.pending_since + connection_.ctx_.limits.send_stall);
  }
  stream.pending.append(data);
  nghttp2_session_resume_data(connection_.session_, stream.id);
  connection_.wake();
  co_await connection_.wait_drained(stream);
  co_return !stream.closed;
}

asio::awaitable<bool> Http2Sink::finish() {
  Stream& stream = *stream_;
  if (stream.closed) co_return false;
  stream.eof = true;
  nghttp2_session_resume_data(connection_.session_, stream.id);
  connection_.wake();
  co_return true;
}

asio::awaitable<void> Http2Sink::abort() {
  // Whatever was queued goes out before the reset, so the client keeps
  // every byte that was relayed.
  Stream& stream = *stream_;
  co_await connection_.wait_drained(stream);
  if (stream.closed) co_return;
  nghttp2_submit_rst_stream(connection_.session_, NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_INTERNAL_ERROR);
  connection_.wake();
}

}  // namespace

asio::awaitable<void> serve_http2(tcp::socket socket, beast::flat_buffer initial, const ServeContext& ctx,
                                  Watchdog::Clock::time_point accepted) {
  auto connection = std::make_shared<Http2Connection>(std::move(socket), ctx);
  if (!connection->init()) co_return;
  co_await connection->run(std::move(initial), accepted);
}

}  // namespace vellgard::platform::net::detail
