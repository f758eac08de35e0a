#pragma once
// Shared by the server tests: a server on 127.0.0.1 port 0 with a scripted
// handler, and a blocking raw-socket client.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/net/server.hpp"

namespace vellgard::platform::net::testing {

namespace asio = boost::asio;

// Something that happens on a server thread and that a test waits for.
class Event {
 public:
  void set() {
    std::lock_guard lock(mutex_);
    set_ = true;
    cv_.notify_all();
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
};

inline asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Yields "chunk-1" .. "chunk-N". Chunk i+1 is produced only after the test
// has seen chunk i (released > i), so its arrival proves that chunk i was
// flushed on its own. With `fail_after`, the stream fails after that many
// chunks; with `hang_after`, it then waits forever. Its destruction is
// reported through `destroyed`.
class ScriptedStream : public BodyStream {
 public:
  struct Script {
    int chunks = 3;
    int fail_after = -1;
    int hang_after = -1;
    bool gated = false;
    std::shared_ptr<std::atomic<int>> released = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<Event> destroyed = std::make_shared<Event>();
  };

  explicit ScriptedStream(Script script) : script_(std::move(script)) {}
  ~ScriptedStream() override { script_.destroyed->set(); }

  asio::awaitable<Result<std::optional<std::string>, std::string>> next_chunk() override {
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

  std::uint16_t port() const { return server_->local_addr().port; }
  std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port(), path); }

 private:
  std::unique_ptr<Server> server_;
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
  std::string take(std::size_t n) {
    std::string out = buffer_.substr(0, n);
    buffer_.erase(0, n);
    return out;
  }
  static std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }

  int fd_ = -1;
  std::string buffer_;
  bool eof_ = false;
};

}  // namespace vellgard::platform::net::testing
