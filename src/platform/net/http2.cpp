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

#include <cstring>
#include <memory>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "platform/net/front_end.hpp"

namespace vellgard::platform::net::detail {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadSize = 16 * 1024;
// Output collected from the session before it is written.
constexpr std::size_t kWriteBatch = 64 * 1024;
constexpr std::uint32_t kMaxConcurrentStreams = 128;

bool is_hop_by_hop(std::string_view name) {
  return name == "connection" || name == "keep-alive" || name == "transfer-encoding" || name == "upgrade" ||
         name == "proxy-connection" || name == "content-length";
}

struct Stream {
  explicit Stream(int32_t stream_id, const asio::any_io_executor& ex) : id(stream_id), drained(ex) {}

  int32_t id;
  Request request;
  std::size_t header_bytes = 0;
  bool header_too_large = false;
  bool head = false;  // a HEAD request: the reply carries no body
  bool dispatched = false;
  bool streaming = false;  // the reply body is a stream being relayed
  // nghttp2 has closed the stream (or the connection is gone): nothing may
  // be submitted for it any more.
  bool closed = false;

  // Response body bytes waiting to be read by the data provider.
  std::string pending;
  std::size_t offset = 0;
  bool eof = false;     // no more bytes after `pending`
  bool failed = false;  // the body stream failed: the stream is reset
  asio::steady_timer drained;  // woken when `pending` has been taken
  asio::cancellation_signal cancel;
};

class Http2Connection : public std::enable_shared_from_this<Http2Connection> {
 public:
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
    int rv = nghttp2_session_server_new(&session_, callbacks, this);
    nghttp2_session_callbacks_del(callbacks);
    if (rv != 0) return false;
    nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams}};
    return nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 1) == 0;
  }

  asio::awaitable<void> run(beast::flat_buffer initial) {
    auto self = shared_from_this();
    in_ = std::move(initial);
    auto reader = read_loop();
    auto writer = write_loop();
    co_await (std::move(reader) || std::move(writer));
    shutdown();
  }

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

  // Ends on a failed read or a session error, which ends the connection.
  // At the end of input the client may only have shut down its sending
  // side and still wait for replies, or it may be gone: the two look the
  // same until a write fails. Whole replies are still sent (a handler
  // waiting for a service ends within the service's time limit); streamed
  // bodies, which may stay quiet for long, are stopped as for a client that
  // went away. The reader then stays suspended until the writer has sent
  // what is left and ends the connection.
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
    for (auto& [id, stream] : streams_) {
      if (stream->streaming) close_stream(*stream);
    }
    wake();
    asio::steady_timer until_written(socket_.get_executor(), asio::steady_timer::time_point::max());
    co_await until_written.async_wait(kUse);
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
        wake_.expires_at(asio::steady_timer::time_point::max());
        co_await wake_.async_wait(kUse);
        continue;
      }
      auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(out_), kUse);
      if (ec) co_return;
    }
  }

  void shutdown() {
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

  void dispatch(Stream& stream) {
    if (stream.dispatched) return;
    stream.dispatched = true;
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
    try {
      Response response;
      if (stream->header_too_large) {
        response.status = 431;
      } else {
        auto pending = (*ctx_.handler)(std::move(stream->request));
        response = co_await std::move(pending);
      }
      if (stream->closed) co_return;
      if (response.is_stream() && input_ended_) {
        close_stream(*stream);
        wake();
        co_return;
      }
      std::unique_ptr<BodyStream> body;
      if (response.is_stream()) {
        body = std::move(std::get<std::unique_ptr<BodyStream>>(response.body));
      } else {
        stream->pending = std::move(std::get<std::string>(response.body));
        stream->eof = true;
      }
      stream->streaming = body != nullptr;
      if (!submit_response(*stream, response, body != nullptr)) co_return;
      wake();
      if (body) co_await pump(*stream, *body);
    } catch (const std::exception&) {
      // Cancelled because the stream or the connection went away, or the
      // handler failed: in the latter case the stream is reset.
      if (!stream->closed) {
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_INTERNAL_ERROR);
        wake();
      }
    }
  }

  bool submit_response(Stream& stream, const Response& response, bool streamed) {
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
      std::string lower = name;
      for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      }
      if (is_hop_by_hop(lower)) continue;
      lowered.push_back(std::move(lower));
      add(lowered.back(), value);
    }
    bool head = stream.head;
    bool has_body = response.status >= 200 && response.status != 204 && response.status != 304;
    char length[24];
    if (!streamed && has_body) {
      auto end = fmt::format_to(length, "{}", stream.pending.size());
      add("content-length", std::string_view(length, static_cast<std::size_t>(end - length)));
    }
    if (head || !has_body) {
      stream.pending.clear();
      stream.eof = true;
    }
    int rv;
    if (!streamed && stream.pending.empty()) {
      rv = nghttp2_submit_response(session_, stream.id, nva.data(), nva.size(), nullptr);
    } else {
      nghttp2_data_provider provider;
      provider.source.ptr = &stream;
      provider.read_callback = &read_body;
      rv = nghttp2_submit_response(session_, stream.id, nva.data(), nva.size(), &provider);
    }
    return rv == 0;
  }

  // Pulls the body stream one piece at a time; the next piece is asked for
  // only once the last one has been taken by the session, which bounds
  // what one stream holds to one piece.
  asio::awaitable<void> pump(Stream& stream, BodyStream& body) {
    for (;;) {
      auto next = body.next_chunk();
      auto piece = co_await std::move(next);
      if (stream.closed) co_return;
      if (!piece) {
        stream.failed = true;
        break;
      }
      if (!*piece) {
        stream.eof = true;
        nghttp2_session_resume_data(session_, stream.id);
        wake();
        co_return;
      }
      stream.pending.append(**piece);
      nghttp2_session_resume_data(session_, stream.id);
      wake();
      co_await wait_drained(stream);
      if (stream.closed) co_return;
    }
    // Whatever was queued goes out before the reset, so the client keeps
    // every byte that was relayed.
    co_await wait_drained(stream);
    if (stream.closed) co_return;
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_INTERNAL_ERROR);
    wake();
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
    auto stream = std::make_shared<Stream>(frame->hd.stream_id, self.socket_.get_executor());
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
      stream->header_too_large = true;
      return 0;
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

  static int on_data_chunk_recv(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data, size_t len,
                                void* user_data) {
    auto& self = self_of(user_data);
    Stream* stream = self.find(stream_id);
    if (stream == nullptr || stream->dispatched || stream->request.body_too_large) return 0;
    std::string& body = stream->request.body;
    std::size_t room = self.ctx_.body_limit - body.size();
    if (len > room) {
      // The rest of the body is dropped as it arrives (flow control still
      // credits it); the request is answered once the client has finished
      // sending, which every client handles, unlike an early reset.
      body.append(reinterpret_cast<const char*>(data), room);
      stream->request.body_too_large = true;
      return 0;
    }
    body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    auto& self = self_of(user_data);
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
      if (Stream* stream = self.find(frame->hd.stream_id)) self.dispatch(*stream);
    }
    return 0;
  }

  static int on_stream_close(nghttp2_session*, int32_t stream_id, uint32_t, void* user_data) {
    auto& self = self_of(user_data);
    auto it = self.streams_.find(stream_id);
    if (it == self.streams_.end()) return 0;
    close_stream(*it->second);
    self.streams_.erase(it);
    return 0;
  }

  tcp::socket socket_;
  const ServeContext& ctx_;
  nghttp2_session* session_ = nullptr;
  asio::steady_timer wake_;
  beast::flat_buffer in_;
  std::string out_;
  std::unordered_map<int32_t, std::shared_ptr<Stream>> streams_;
  bool input_ended_ = false;
};

}  // namespace

asio::awaitable<void> serve_http2(tcp::socket socket, beast::flat_buffer initial, const ServeContext& ctx) {
  auto connection = std::make_shared<Http2Connection>(std::move(socket), ctx);
  if (!connection->init()) co_return;
  co_await connection->run(std::move(initial));
}

}  // namespace vellgard::platform::net::detail
