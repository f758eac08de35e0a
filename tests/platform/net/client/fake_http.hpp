#pragma once
// A scripted HTTP/1.1 service for the client tests: listens on 127.0.0.1
// port 0 and runs the script for each accepted connection on a thread of
// its own, with blocking socket calls, so that it sees exactly the bytes the
// client sends and when the client closes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace vellgard::platform::net::testing {

// One request as it arrived: the head (request line and header lines, the
// blank line excluded) and the body by its content-length.
struct RawRequest {
  std::string request_line;
  std::vector<std::string> header_lines;
  std::string body;
};

class FakeConnection {
 public:
  explicit FakeConnection(int fd) : fd_(fd) {}

  int fd() const { return fd_; }

  // Reads one request; nullopt when the client closed (or failed) first.
  std::optional<RawRequest> read_request() {
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!read_some()) return std::nullopt;
    }
    RawRequest request;
    std::string_view head(buffer_.data(), end);
    std::size_t length = 0;
    bool first = true;
    while (!head.empty()) {
      std::size_t eol = head.find("\r\n");
      std::string_view line = head.substr(0, eol);
      head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
      if (first) {
        request.request_line = std::string(line);
        first = false;
        continue;
      }
      request.header_lines.emplace_back(line);
      std::string lower;
      for (char c : line) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower.starts_with("content-length:")) length = std::stoul(std::string(line.substr(15)));
    }
    buffer_.erase(0, end + 4);
    while (buffer_.size() < length) {
      if (!read_some()) return std::nullopt;
    }
    request.body = buffer_.substr(0, length);
    buffer_.erase(0, length);
    return request;
  }

  // False when the client is gone.
  bool send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Ends the connection from this side (the client reads end of input).
  void close() { ::shutdown(fd_, SHUT_RDWR); }

  // Sends `data` and ends the connection in the same segment, so that the
  // end of input arrives together with the last bytes.
  bool send_and_close(std::string_view data) {
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &one, sizeof one);
    const bool sent = send(data);
    ::shutdown(fd_, SHUT_WR);
    return sent;
  }

  // Waits until the client closes the connection; the instant it was seen,
  // or nullopt when `limit` passed first. Bytes that arrive meanwhile are
  // dropped.
  std::optional<std::chrono::steady_clock::time_point> wait_closed(
      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char scratch[4096];
      ssize_t n = ::recv(fd_, scratch, sizeof scratch, 0);
      if (n <= 0) return std::chrono::steady_clock::now();
    }
  }

 private:
  bool read_some() {
    pollfd p{fd_, POLLIN, 0};
    // A client that sends nothing for this long has failed the test.
    if (::poll(&p, 1, 10'000) <= 0) return false;
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_;
  std::string buffer_;
};

// A socket bound to 127.0.0.1 on a port the system chooses (`port`),
// listening with `backlog` unless that is negative.
inline int bind_loopback(int backlog, std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || (backlog >= 0 && ::listen(fd, backlog) != 0) ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot bind to 127.0.0.1");
  }
  port = ntohs(sa.sin_port);
  return fd;
}

class FakeHttpServer {
 public:
  using Script = std::function<void(FakeConnection&)>;

  explicit FakeHttpServer(Script script) : script_(std::move(script)) {
    listen_fd_ = bind_loopback(64, port_);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~FakeHttpServer() {
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    {
      // Scripts still blocked on a connection are woken by its end.
      std::lock_guard lock(mutex_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : threads_) t.join();
    for (int fd : fds_) ::close(fd);
    ::close(listen_fd_);
  }

  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }
  // Connections accepted so far.
  int connections() const { return connections_.load(); }

 private:
  void accept_loop() {
    for (;;) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stopping_ || (errno != EINTR && errno != ECONNABORTED)) return;
        continue;
      }
      std::lock_guard lock(mutex_);
      ++connections_;
      fds_.push_back(fd);
      threads_.emplace_back([this, fd] {
        FakeConnection connection(fd);
        script_(connection);
        // The descriptor is closed by the destructor only, so that it cannot
        // be reused while the destructor may still shut it down.
        ::shutdown(fd, SHUT_RDWR);
      });
    }
  }

  Script script_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> threads_;
  std::vector<int> fds_;
  std::atomic<int> connections_{0};
  std::atomic<bool> stopping_{false};
};

// A port on 127.0.0.1 where nothing listens (bound once, then closed).
inline std::uint16_t closed_port() {
  std::uint16_t port = 0;
  ::close(bind_loopback(-1, port));
  return port;
}

}  // namespace vellgard::platform::net::testing
