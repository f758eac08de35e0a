#pragma once
// Shared by the server tests: a server on 127.0.0.1 port 0 with a scripted
// handler, and a blocking raw-socket client. The client tests use its Event,
// so it stays beside both rooms' tests.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <nghttp2/nghttp2.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/net/server/server.hpp"

namespace vellgard::platform::net::testing {

namespace asio = boost::asio;

// Something that happens on a server thread and that a test waits for.
// The first setter's thread is kept, so a test can tell where it happened.
class Event {
 public:
  void set() {
    std::lock_guard lock(mutex_);
    if (!set_) setter_ = std::this_thread::get_id();
    set_ = true;
    cv_.notify_all();
  }
  std::thread::id setter() {
    std::lock_guard lock(mutex_);
    return setter_;
  }
  bool wait(std::chrono::seconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return set_; });
  }
  bool is_set() {
    std::lock_guard lock(mutex_);
    return set_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool set_ = false;
  std::thread::id setter_;
};

// Sets its event when destroyed: placed in a handler's frame, it tells when
// and on which thread the frame went away.
struct SetOnExit {
  std::shared_ptr<Event> event;
  ~SetOnExit() { event->set(); }
};

inline asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Yields "chunk-1" .. "chunk-N". Chunk i+1 is produced only after the test
// has seen chunk i (released > i), so its arrival proves that chunk i was
// flushed on its own. With `fail_after`, the stream fails after that many
// chunks; with `hang_after`, it then waits forever; with `delay`, each
// piece comes that long after it was asked for. Every call of next_chunk()
// counts in `pulls`; the destruction is reported through `destroyed`.
class ScriptedStream : public BodyStream {
 public:
  struct Script {
    int chunks = 3;
    int fail_after = -1;
    int hang_after = -1;
    bool gated = false;
    bool ready = false;  // what ready() says
    std::chrono::milliseconds delay{0};
    std::shared_ptr<std::atomic<int>> pulls = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<int>> released = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<Event> destroyed = std::make_shared<Event>();
  };

  explicit ScriptedStream(Script script) : script_(std::move(script)) {}
  ~ScriptedStream() override { script_.destroyed->set(); }

  asio::awaitable<Result<std::optional<std::string>, std::string>> next_chunk() override {
    ++*script_.pulls;
    if (script_.delay.count() > 0) co_await sleep_for(script_.delay);
    if (sent_ == script_.fail_after) co_return unexpected(std::string("scripted failure"));
    if (sent_ == script_.hang_after) {
      asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(24));
      co_await never.async_wait(asio::use_awaitable);
    }
    if (sent_ == script_.chunks) co_return std::optional<std::string>();
    while (script_.gated && script_.released->load() < sent_) {
      co_await sleep_for(std::chrono::milliseconds(2));
    }
    ++sent_;
    co_return std::optional<std::string>(fmt::format("chunk-{}", sent_));
  }

  bool ready() const override { return script_.ready; }

 private:
  Script script_;
  int sent_ = 0;
};

// A server on 127.0.0.1 port 0, serving in the background for one test.
class TestServer {
 public:
  explicit TestServer(Handler handler, ServerOptions options = {}) {
    auto addr = parse_socket_addr("127.0.0.1:0");
    auto server = Server::bind(*addr, std::move(handler), options);
    if (!server) throw std::runtime_error(server.error().message());
    server_ = std::move(*server);
    server_->start_background();
  }
  ~TestServer() { server_->stop(); }

  // Stops the server and its run time (idempotent).
  void stop() { server_->stop(); }

  std::uint16_t port() const { return server_->local_addr().port; }
  std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port(), path); }

 private:
  std::unique_ptr<Server> server_;
};

// A handler that waits an hour, telling when it started and when it saw
// its cancellation; a request for /now is answered at once.
struct WaitingHandler {
  std::shared_ptr<Event> started = std::make_shared<Event>();
  std::shared_ptr<Event> cancelled = std::make_shared<Event>();

  Handler handler() const {
    auto s = started;
    auto c = cancelled;
    return [s, c](Request request) -> asio::awaitable<Response> {
      if (request.path() == "/now") co_return Response{};
      s->set();
      try {
        co_await sleep_for(std::chrono::hours(1));
      } catch (const boost::system::system_error&) {
        c->set();
        throw;
      }
      co_return Response{};
    };
  }
};

// A blocking client socket with a receive time-out, for exact bytes on the
// wire.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) throw std::runtime_error("connect");
  }
  ~RawClient() { close(); }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Reads until at least `n` bytes are buffered; false on end of input or
  // time-out.
  bool fill(std::size_t n) {
    while (buffer_.size() < n) {
      if (!read_some()) return false;
    }
    return true;
  }

  // Reads and drops everything until end of input or time-out; returns the
  // number of bytes read.
  std::size_t drain() {
    std::size_t total = buffer_.size();
    buffer_.clear();
    while (read_some()) {
      total += buffer_.size();
      buffer_.clear();
    }
    return total;
  }

  bool saw_end() const { return eof_; }

  // Ends the sending side only; replies can still be read.
  void shutdown_sending() { ::shutdown(fd_, SHUT_WR); }

  // Closes with a reset instead of an orderly end.
  void reset() {
    linger lg{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    close();
  }

  void send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;  // the server may have closed already
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Sends `data` and closes in the same segment, so that the end of input
  // arrives together with the last bytes.
  void send_and_close(std::string_view data) {
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &one, sizeof one);
    send(data);
    close();
  }

  // Reads until `needle` has arrived (kept in the buffer); false on end of
  // input or time-out.
  bool read_until(std::string_view needle) {
    while (buffer_.find(needle) == std::string::npos) {
      if (!read_some()) return false;
    }
    return true;
  }

  // Reads one complete response (content-length or chunked body) and
  // removes it from the buffer.
  std::string read_response() {
    if (!read_until("\r\n\r\n")) return take(buffer_.size());
    std::size_t head_end = buffer_.find("\r\n\r\n") + 4;
    std::string head = lower(buffer_.substr(0, head_end));
    if (auto pos = head.find("content-length: "); pos != std::string::npos) {
      std::size_t length = std::stoul(head.substr(pos + 16));
      while (buffer_.size() < head_end + length && read_some()) {
      }
      return take(head_end + length);
    }
    if (head.find("transfer-encoding: chunked") != std::string::npos) {
      while (buffer_.find("\r\n0\r\n\r\n", head_end - 2) == std::string::npos && read_some()) {
      }
      auto end = buffer_.find("\r\n0\r\n\r\n", head_end - 2);
      return take(end == std::string::npos ? buffer_.size() : end + 7);
    }
    return take(head_end);
  }

  // True when the server has closed the connection (end of input with
  // nothing more to read).
  bool closed_by_server() {
    while (read_some()) {
    }
    return eof_;
  }

  std::string& buffer() { return buffer_; }
  int fd() const { return fd_; }

  std::string take(std::size_t n) {
    std::string out = buffer_.substr(0, n);
    buffer_.erase(0, n);
    return out;
  }

 private:
  bool read_some() {
    char chunk[16384];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
      eof_ = n == 0 || errno == ECONNRESET;
      return false;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  static std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }

  int fd_ = -1;
  std::string buffer_;
  bool eof_ = false;
};

// The resident memory of this process (VmRSS), in bytes.
inline std::size_t resident_bytes() {
  FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return 0;
  char line[256];
  std::size_t kib = 0;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::sscanf(line, "VmRSS: %zu kB", &kib) == 1) break;
  }
  std::fclose(status);
  return kib * 1024;
}

// HTTP/2 written and read by hand, for clients no library would be and for
// checking the exact frames the server sends.
namespace h2 {

enum FrameType : std::uint8_t {
  kData = 0x0,
  kHeaders = 0x1,
  kRstStream = 0x3,
  kSettings = 0x4,
  kPing = 0x6,
  kGoaway = 0x7,
  kWindowUpdate = 0x8,
  kContinuation = 0x9,
};
enum Flags : std::uint8_t { kEndStream = 0x1, kAck = 0x1, kEndHeaders = 0x4, kPadded = 0x8, kPriority = 0x20 };

inline void put_u32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}

inline std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
  std::string out;
  const auto length = static_cast<std::uint32_t>(payload.size());
  out.push_back(static_cast<char>(length >> 16));
  out.push_back(static_cast<char>(length >> 8));
  out.push_back(static_cast<char>(length));
  out.push_back(static_cast<char>(type));
  out.push_back(static_cast<char>(flags));
  put_u32(out, stream);
  out.append(payload);
  return out;
}

// The client preface with an empty SETTINGS frame.
inline std::string preface() {
  return std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + frame(kSettings, 0, 0, {});
}

inline std::string settings(std::initializer_list<std::pair<std::uint16_t, std::uint32_t>> entries) {
  std::string payload;
  for (auto [id, value] : entries) {
    payload.push_back(static_cast<char>(id >> 8));
    payload.push_back(static_cast<char>(id));
    put_u32(payload, value);
  }
  return frame(kSettings, 0, 0, payload);
}

inline std::string reset(std::uint32_t stream, std::uint32_t code = NGHTTP2_CANCEL) {
  std::string payload;
  put_u32(payload, code);
  return frame(kRstStream, 0, stream, payload);
}

inline std::string window_update(std::uint32_t stream, std::uint32_t increment) {
  std::string payload;
  put_u32(payload, increment);
  return frame(kWindowUpdate, 0, stream, payload);
}

inline std::string data(std::uint32_t stream, std::string_view payload, bool end_stream) {
  return frame(kData, end_stream ? kEndStream : 0, stream, payload);
}

// An HPACK integer: `first` holds the pattern bits above the prefix.
inline void hpack_int(std::string& out, std::uint8_t first, int prefix_bits, std::size_t value) {
  const std::size_t max = (std::size_t{1} << prefix_bits) - 1;
  if (value < max) {
    out.push_back(static_cast<char>(first | value));
    return;
  }
  out.push_back(static_cast<char>(first | max));
  value -= max;
  while (value >= 128) {
    out.push_back(static_cast<char>(0x80 | (value & 0x7f)));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

// A literal field with a new name: without indexing, or with incremental
// indexing (added to the dynamic table).
inline void hpack_literal(std::string& out, std::string_view name, std::string_view value, bool index = false) {
  out.push_back(index ? '\x40' : '\x00');
  hpack_int(out, 0, 7, name.size());
  out.append(name);
  hpack_int(out, 0, 7, value.size());
  out.append(value);
}

// A request header block without the dynamic table.
inline std::string request_block(std::string_view method, std::string_view path,
                                 const std::vector<std::pair<std::string, std::string>>& fields = {}) {
  std::string block;
  hpack_literal(block, ":method", method);
  block += '\x86';  // :scheme http
  hpack_literal(block, ":path", path);
  hpack_literal(block, ":authority", "h");
  for (const auto& [name, value] : fields) hpack_literal(block, name, value);
  return block;
}

// A request's HEADERS frame (END_HEADERS; END_STREAM unless a body follows).
inline std::string request(std::uint32_t stream, std::string_view method, std::string_view path,
                           bool end_stream = true) {
  return frame(kHeaders, static_cast<std::uint8_t>(kEndHeaders | (end_stream ? kEndStream : 0)), stream,
               request_block(method, path));
}

inline std::string get_request(std::uint32_t stream, std::string_view path) {
  return request(stream, "GET", path);
}

using Resets = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

struct Frame {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::uint32_t stream = 0;
  std::string payload;
  // Decoded header fields of a HEADERS frame, in order.
  std::vector<std::pair<std::string, std::string>> fields;

  std::uint32_t u32(std::size_t at) const {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(payload[at + i]);
    return v;
  }
  std::optional<std::string> field(std::string_view name) const {
    for (const auto& [n, v] : fields) {
      if (n == name) return v;
    }
    return std::nullopt;
  }
  bool end_stream() const { return (flags & kEndStream) != 0; }
};

// A blocking HTTP/2 client on a raw socket. Every frame it reads is kept in
// `frames()`; header blocks are decoded as they arrive (the server sends
// each in one frame), so the HPACK state follows the connection.
class Client {
 public:
  explicit Client(std::uint16_t port, bool send_preface = true) : raw_(port) {
    nghttp2_hd_inflate_new(&inflater_);
    if (send_preface) raw_.send(preface());
  }
  ~Client() { nghttp2_hd_inflate_del(inflater_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  RawClient& raw() { return raw_; }
  void send(std::string_view bytes) { raw_.send(bytes); }

  // The next frame; std::nullopt at end of input or time-out.
  std::optional<Frame> next() {
    if (!raw_.fill(9)) return std::nullopt;
    const auto& b = raw_.buffer();
    const std::size_t length = (static_cast<std::size_t>(static_cast<unsigned char>(b[0])) << 16) |
                               (static_cast<std::size_t>(static_cast<unsigned char>(b[1])) << 8) |
                               static_cast<unsigned char>(b[2]);
    if (!raw_.fill(9 + length)) return std::nullopt;
    std::string bytes = raw_.take(9 + length);
    Frame f;
    f.type = static_cast<std::uint8_t>(bytes[3]);
    f.flags = static_cast<std::uint8_t>(bytes[4]);
    f.payload = bytes.substr(9);
    for (int i = 5; i < 9; ++i) f.stream = (f.stream << 8) | static_cast<unsigned char>(bytes[i]);
    f.stream &= 0x7fffffffu;
    if (f.type == kHeaders) decode(f);
    frames_.push_back(f);
    return f;
  }

  // Reads frames until one satisfies `pred`; false when the input ended or
  // timed out first.
  bool read_until(const std::function<bool(const Frame&)>& pred) {
    while (auto f = next()) {
      if (pred(*f)) return true;
    }
    return false;
  }

  // Reads until the stream's last frame (END_STREAM or RST_STREAM) is in,
  // perhaps already.
  bool read_stream_end(std::uint32_t stream) {
    auto last = [stream](const Frame& f) {
      return f.stream == stream && (f.type == kRstStream || ((f.type == kData || f.type == kHeaders) && f.end_stream()));
    };
    for (const auto& f : frames_) {
      if (last(f)) return true;
    }
    return read_until(last);
  }

  std::vector<Frame>& frames() { return frames_; }

  // The frames read so far of one type (and stream, when given).
  std::vector<Frame> of(std::uint8_t type, std::optional<std::uint32_t> stream = std::nullopt) const {
    std::vector<Frame> out;
    for (const auto& f : frames_) {
      if (f.type == type && (!stream || f.stream == *stream)) out.push_back(f);
    }
    return out;
  }

  // (stream, error code) of each RST_STREAM read so far.
  Resets resets() const {
    Resets out;
    for (const auto& f : of(kRstStream)) out.emplace_back(f.stream, f.u32(0));
    return out;
  }

  // The DATA payload received on a stream.
  std::string body(std::uint32_t stream) const {
    std::string out;
    for (const auto& f : of(kData, stream)) out += f.payload;
    return out;
  }

 private:
  void decode(Frame& f) {
    std::string_view block = f.payload;
    std::size_t pad = 0;
    if (f.flags & kPadded) {
      pad = static_cast<unsigned char>(block[0]);
      block.remove_prefix(1);
    }
    if (f.flags & kPriority) block.remove_prefix(5);
    block.remove_suffix(pad);
    auto in = reinterpret_cast<const uint8_t*>(block.data());
    std::size_t left = block.size();
    for (;;) {
      nghttp2_nv nv;
      int inflate_flags = 0;
      ssize_t used = nghttp2_hd_inflate_hd2(inflater_, &nv, &inflate_flags, in, left, 1);
      if (used < 0) break;
      in += used;
      left -= static_cast<std::size_t>(used);
      if (inflate_flags & NGHTTP2_HD_INFLATE_EMIT) {
        f.fields.emplace_back(std::string(reinterpret_cast<const char*>(nv.name), nv.namelen),
                              std::string(reinterpret_cast<const char*>(nv.value), nv.valuelen));
      }
      if (inflate_flags & NGHTTP2_HD_INFLATE_FINAL) {
        nghttp2_hd_inflate_end_headers(inflater_);
        break;
      }
      if (used == 0 && left == 0 && (inflate_flags & NGHTTP2_HD_INFLATE_EMIT) == 0) break;
    }
  }

  RawClient raw_;
  nghttp2_hd_inflater* inflater_ = nullptr;
  std::vector<Frame> frames_;
};

}  // namespace h2

}  // namespace vellgard::platform::net::testing
