/*
 * An HTTP/1.1 server on a loopback port that records each request it receives and answers from a
 * queue of scripted replies, falling back to a default reply when the queue is empty. The
 * constructor starts an accept thread, which starts one worker thread per connection. Each worker
 * parses a request head and its body (Content-Length or chunked), stores the request under the
 * mutex and notifies waiters, then writes the next reply, with optional delays, chunks, a cut-off
 * body or a held connection. The queue, default reply, recorded requests, counters, open sockets
 * and worker list are all guarded by one mutex, and the condition variable wakes the wait_for_
 * methods. Shutdown sets stopping_, shuts down every open socket and writes to the wake pipe so
 * that every poll returns before the threads are joined.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <stdexcept>

#include "integration/support/sockets.hpp"
#include "integration/support/support.hpp"

namespace vellgard::testing {
namespace {

// Strips only spaces and tabs at both ends, as header names and values need; "  a b\t" becomes "a
// b".
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Loops because send may take only part of the data. MSG_NOSIGNAL turns a write to a closed peer
// into an error instead of SIGPIPE; a zero or failed send gives false, except that an interrupted
// call is retried.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Codes not listed get the word "Status", so a reply of 418 is sent as "HTTP/1.1 418 Status".
const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// Compares lower-cased scripted names, so "Content-Length" matches; `name` must already be
// lower-case.
bool has_header(const HeaderList& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return lower(h.first) == name; });
}

}  // namespace

Reply Reply::json(int status, std::string body) {
  Reply r;
  r.status = status;
  r.headers = {{"content-type", "application/json"}};
  r.body = std::move(body);
  return r;
}

Reply Reply::event_stream(std::vector<Chunk> chunks) {
  Reply r;
  r.headers = {{"content-type", "text/event-stream"}};
  r.chunks = std::move(chunks);
  return r;
}

// The content-length announces full_length, but only `partial` is sent, and Ending::Cut makes the
// worker drop the connection after it: partial "{\"a\"" with full_length 10 sends 4 of 10
// announced bytes.
Reply Reply::cut(std::string partial, std::size_t full_length) {
  Reply r;
  r.headers = {{"content-type", "application/json"}, {"content-length", std::to_string(full_length)}};
  r.body = std::move(partial);
  r.ending = Ending::Cut;
  return r;
}

// A held reply sends nothing: the worker records the request and then keeps the connection open
// until the peer closes it or the upstream stops.
Reply Reply::hold() {
  Reply r;
  r.ending = Ending::Hold;
  return r;
}

// Header names were lower-cased by the parser, so the key is lower-cased too; with duplicates the
// first value wins.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  const std::string key = lower(name);
  for (const auto& [k, v] : headers) {
    if (k == key) return v;
  }
  return std::nullopt;
}

// The default 200 "{}" answers every request that finds the queue empty. The pipe must exist
// before the accept thread starts, because that thread polls its read end.
FakeUpstream::FakeUpstream() : default_reply_(Reply::json(200, "{}")) {
  const Listener listener = listen_loopback(64);
  listen_fd_ = listener.fd;
  port_ = listener.port;
  if (::pipe2(wake_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  acceptor_ = std::thread([this] { accept_loop(); });
}

// stopping_ is set under the lock so accept_loop refuses new sockets and failed writes are not
// counted as peer closes; shutdown wakes workers blocked on their sockets, and the pipe byte,
// never read, keeps the pipe readable for every poll.
FakeUpstream::~FakeUpstream() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  const char byte = 'x';
  [[maybe_unused]] auto n = ::write(wake_pipe_[1], &byte, 1);
  cv_.notify_all();
  acceptor_.join();
  // Workers are joined only after the acceptor, because the acceptor is the only thread that adds
  // to workers_.
  for (auto& t : workers_) t.join();
  ::close(listen_fd_);
  ::close(wake_pipe_[0]);
  ::close(wake_pipe_[1]);
}

std::string FakeUpstream::url() const { return fmt::format("http://127.0.0.1:{}", port_); }

// Queued replies are used in order, one per request, across all connections.
void FakeUpstream::enqueue(Reply reply) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(reply));
}

void FakeUpstream::set_default(Reply reply) {
  std::lock_guard lock(mutex_);
  default_reply_ = std::move(reply);
}

std::vector<RecordedRequest> FakeUpstream::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// Workers notify after each recorded request; false when the timeout passes before `n` are
// recorded.
bool FakeUpstream::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

std::size_t FakeUpstream::connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

std::size_t FakeUpstream::peer_closes() const {
  std::lock_guard lock(mutex_);
  return peer_closes_;
}

// Counts connections the client ended: end of input or a read error, or a failed write while not
// stopping.
bool FakeUpstream::wait_for_peer_closes(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] { return peer_closes_ >= n; });
}

// The default is copied so it can answer every later request; a queued reply is moved out and used
// once.
Reply FakeUpstream::next_reply() {
  std::lock_guard lock(mutex_);
  if (queue_.empty()) return default_reply_;
  Reply r = std::move(queue_.front());
  queue_.pop_front();
  return r;
}

void FakeUpstream::accept_loop() {
  for (;;) {
    // No timeout: wakes only for a new connection or for the wake pipe at shutdown.
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // A readable wake pipe means the upstream is stopping, so no further accept is made.
    if (fds[1].revents != 0) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    // A failed accept is skipped and the loop waits again.
    if (fd < 0) continue;
    set_no_delay(fd);
    std::lock_guard lock(mutex_);
    // A socket accepted after stopping_ was set missed the shutdown pass over open_fds_, so it is
    // closed instead of served.
    if (stopping_) {
      ::close(fd);
      return;
    }
    ++connections_;
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd] { serve_connection(fd); });
  }
}

void FakeUpstream::serve_connection(int fd) {
  std::string buf;
  bool peer_closed = false;
  enum class Event { Timeout, Data, Closed, Stop };
  // One wait for bytes from the peer (appended to buf), its close, or the
  // stop signal; timeout_ms -1 waits without a limit.
  auto poll_once = [&](int timeout_ms) -> Event {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    int n;
    do {
      n = ::poll(fds, 2, timeout_ms);
    } while (n < 0 && errno == EINTR);
    // The wake pipe is checked before the socket, so a stop wins even when data is waiting.
    if (n < 0 || fds[1].revents != 0) return Event::Stop;
    if (n == 0) return Event::Timeout;
    char tmp[16384];
    const ssize_t got = ::recv(fd, tmp, sizeof tmp, 0);
    // Zero from recv is an orderly close and a negative value a reset; both end the connection.
    if (got <= 0) return Event::Closed;
    buf.append(tmp, static_cast<std::size_t>(got));
    return Event::Data;
  };
  // Reads more bytes into buf; false at end of input, on error or on stop.
  auto fill = [&]() -> bool {
    const Event e = poll_once(-1);
    if (e == Event::Closed) peer_closed = true;
    return e == Event::Data;
  };
  // A write that fails means the peer has closed or reset the connection,
  // unless this upstream is stopping (it shuts its connections down).
  auto send = [&](std::string_view data) -> bool {
    if (send_all(fd, data)) return true;
    std::lock_guard lock(mutex_);
    if (!stopping_) peer_closed = true;
    return false;
  };
  // Lets `limit` pass (none: until the connection ends) while watching the
  // peer, so that a close is seen at once also while a reply is held or
  // paused. False when the connection is to end (closed, or stop).
  auto idle = [&](std::optional<std::chrono::milliseconds> limit) -> bool {
    // With no limit the deadline is unused and every poll waits with -1.
    const auto deadline = std::chrono::steady_clock::now() + limit.value_or(0ms);
    for (;;) {
      int timeout_ms = -1;
      if (limit) {
        // Rounding up keeps 0.4 ms left as a 1 ms poll instead of 0, which would spin.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return true;
        timeout_ms = static_cast<int>(left.count());
      }
      switch (poll_once(timeout_ms)) {
        // Bytes arriving while idle, such as a pipelined request, stay in buf for the next round.
        case Event::Timeout: break;
        case Event::Data: break;
        case Event::Closed: peer_closed = true; return false;
        case Event::Stop: return false;
      }
    }
  };

  // Serves requests one after another on the same connection until one of the breaks ends it.
  for (bool open = true; open;) {
    std::size_t head_end;
    // Waits for the whole head; bytes past it (a body or further requests) stay in buf.
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) {
        open = false;
        break;
      }
    }
    if (!open) break;

    RecordedRequest req;
    std::string_view head(buf.data(), head_end);
    const auto line_end = head.find("\r\n");
    std::string_view request_line = head.substr(0, line_end);
    // For "POST /v1/x HTTP/1.1", sp1 is 4 and sp2 is 10, giving method "POST" and target "/v1/x".
    const auto sp1 = request_line.find(' ');
    const auto sp2 = request_line.find(' ', sp1 + 1);
    req.method = std::string(request_line.substr(0, sp1));
    req.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
    std::string_view rest = line_end == std::string_view::npos ? std::string_view{} : head.substr(line_end + 2);
    while (!rest.empty()) {
      auto e = rest.find("\r\n");
      std::string_view line = rest.substr(0, e);
      rest = e == std::string_view::npos ? std::string_view{} : rest.substr(e + 2);
      const auto colon = line.find(':');
      // Lines without a colon are skipped.
      if (colon == std::string_view::npos) continue;
      req.headers.emplace_back(lower(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
    }
    // Adding 4 also removes the blank line that ends the head.
    buf.erase(0, head_end + 4);

    // Each chunk is "hex size CRLF data CRLF"; "5\r\nhello\r\n" gives e 1 and needs 1+2+5+2 = 10
    // bytes. A size of 0 ends the body; an input end mid-body leaves without recording the
    // request.
    if (auto te = req.header("transfer-encoding"); te && lower(*te).find("chunked") != std::string::npos) {
      for (;;) {
        std::size_t e;
        while ((e = buf.find("\r\n")) == std::string::npos) {
          if (!fill()) goto done;
        }
        const std::size_t size = std::stoul(buf.substr(0, e), nullptr, 16);
        while (buf.size() < e + 2 + size + 2) {
          if (!fill()) goto done;
        }
        req.body.append(buf, e + 2, size);
        buf.erase(0, e + 2 + size + 2);
        if (size == 0) break;
      }
    } else if (auto cl = req.header("content-length")) {
      // Waits until buf holds the whole body, then takes exactly `size` bytes, leaving any next
      // request in buf.
      const std::size_t size = std::stoul(*cl);
      while (buf.size() < size) {
        if (!fill()) {
          open = false;
          break;
        }
      }
      if (!open) break;
      req.body = buf.substr(0, size);
      buf.erase(0, size);
    }

    // Read before `req` is moved into requests_.
    const bool close_after = req.header("connection").has_value() && lower(*req.header("connection")) == "close";
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(std::move(req));
    }
    cv_.notify_all();

    Reply reply = next_reply();
    // Waits until the peer closes or the upstream stops, then ends the connection without a reply.
    if (reply.ending == Reply::Ending::Hold) {
      idle(std::nullopt);
      break;
    }
    // A close or stop during the delay ends the connection before the head is sent.
    if (reply.head_delay.count() > 0 && !idle(reply.head_delay)) break;

    std::string out = fmt::format("HTTP/1.1 {} {}\r\n", reply.status, reason(reply.status));
    for (const auto& [k, v] : reply.headers) out += fmt::format("{}: {}\r\n", k, v);
    const bool chunked = !reply.chunks.empty();
    // Framing is added only when the script gave none, which is how Reply::cut keeps its larger
    // content-length; a chunked reply sends no `body`.
    if (chunked && !has_header(reply.headers, "transfer-encoding")) out += "transfer-encoding: chunked\r\n";
    if (!chunked && !has_header(reply.headers, "content-length")) {
      out += fmt::format("content-length: {}\r\n", reply.body.size());
    }
    out += "\r\n";
    if (!chunked) out += reply.body;
    if (!send(out)) break;

    bool ok = true;
    for (const auto& chunk : reply.chunks) {
      if (chunk.delay.count() > 0 && !idle(chunk.delay)) {
        ok = false;
        break;
      }
      if (chunk.data.empty()) continue;  // an empty chunk would end the body
      // The size is written in hex: 26 bytes give "1a\r\n".
      if (!send(fmt::format("{:x}\r\n{}\r\n", chunk.data.size(), chunk.data))) {
        ok = false;
        break;
      }
    }
    // A cut or failed reply ends the connection without the closing zero chunk.
    if (!ok || reply.ending == Reply::Ending::Cut) break;
    if (chunked && !send("0\r\n\r\n")) break;
    if (close_after) break;
  }

// The fd leaves open_fds_ and is closed under the same lock as the destructor's shutdown pass, so
// that pass never reaches a closed fd number.
done:
  {
    std::lock_guard lock(mutex_);
    open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
    ::close(fd);
    if (peer_closed) ++peer_closes_;
  }
  cv_.notify_all();
}

}  // namespace vellgard::testing
