/*
 * Provides three tools for streaming tests. PacedUpstream is a fake HTTP/1.1 service on its own
 * thread. It serves one connection and sends a chunked body piece by piece, only as far as allow()
 * permits, while recording the bytes sent and whether the socket stopped taking data. LiveRequest
 * runs one curl transfer on a thread that the test can park, so that nothing is read, and then
 * resume or abandon. BareHttp2Client speaks HTTP/2 through nghttp2 on one raw socket, opens stream
 * 1 and gives out flow-control window only when told. kernel_queued and wait_for_lines poll kernel
 * socket queues and captured log lines.
 */
#include "integration/support/stream_support.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "integration/support/easy_request.hpp"
#include "integration/support/sockets.hpp"

namespace vellgard::testing {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

// ---------------------------------------------------------- PacedUpstream

PacedUpstream::PacedUpstream(std::size_t count, Piece piece, std::size_t allowed, HeaderList headers)
    : count_(count), piece_(std::move(piece)), headers_(std::move(headers)), allowed_(allowed) {
  const Listener listener = listen_loopback(8);
  listen_fd_ = listener.fd;
  port_ = listener.port;
  // The wake pipe lets the destructor break each poll in serve and write_all; its byte is never
  // read back, so every later poll sees it too.
  if (::pipe2(wake_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  last_progress_ = Clock::now();
  thread_ = std::thread([this] { serve(); });
}

PacedUpstream::~PacedUpstream() {
  {
    std::lock_guard lock(mutex_);
    // stopping_ ends a wait for allow(), and the wake byte ends a wait in poll; serve can be
    // blocked in either place, and the fds are closed only after the join.
    stopping_ = true;
  }
  cv_.notify_all();
  const char byte = 'x';
  [[maybe_unused]] auto n = ::write(wake_pipe_[1], &byte, 1);
  thread_.join();
  ::close(listen_fd_);
  ::close(wake_pipe_[0]);
  ::close(wake_pipe_[1]);
}

std::string PacedUpstream::url() const { return fmt::format("http://127.0.0.1:{}", port_); }

// Sets how many pieces may be sent in all, not how many more: after allow(1), allow(3) releases
// pieces 1 and 2.
void PacedUpstream::allow(std::size_t n) {
  {
    std::lock_guard lock(mutex_);
    allowed_ = n;
  }
  cv_.notify_all();
}

std::uint64_t PacedUpstream::bytes_sent() const {
  std::lock_guard lock(mutex_);
  return sent_;
}

bool PacedUpstream::finished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

// True once the body is complete, or once a send has found the socket full and nothing went out
// for quiet. The 10 ms wait re-checks the clock, since time passing sends no notification: with
// quiet 200 ms and a block at t=0, the first check after t=200 ms returns true, unless a byte got
// through in between.
bool PacedUpstream::wait_settled(std::chrono::milliseconds quiet, std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  std::unique_lock lock(mutex_);
  for (;;) {
    const auto now = Clock::now();
    if (finished_ || (blocked_ && now - last_progress_ >= quiet)) return true;
    if (now >= deadline) return false;
    cv_.wait_for(lock, 10ms);
  }
}

// Sends without blocking, so a full socket buffer shows as EAGAIN and is recorded in blocked_
// before poll waits for room; MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE.
// False on stop, error, hang-up or a zero-byte send.
bool PacedUpstream::write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      {
        std::lock_guard lock(mutex_);
        sent_ += static_cast<std::uint64_t>(n);
        // Progress clears blocked_ and restarts the quiet time.
        blocked_ = false;
        last_progress_ = Clock::now();
      }
      cv_.notify_all();
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      {
        std::lock_guard lock(mutex_);
        blocked_ = true;
      }
      cv_.notify_all();
      pollfd fds[2] = {{fd, POLLOUT, 0}, {wake_pipe_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return false;
      if (fds[1].revents != 0 || (fds[0].revents & (POLLERR | POLLHUP)) != 0) return false;
      continue;
    }
    return false;
  }
  return true;
}

// Accepts a single connection and answers a single request.
void PacedUpstream::serve() {
  pollfd accept_fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
  while (::poll(accept_fds, 2, -1) < 0 && errno == EINTR) {
  }
  if (accept_fds[1].revents != 0) return;
  const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  set_no_delay(fd);

  std::string in;
  // More request bytes, or false at the end of input or on stop.
  auto read_more = [&]() -> bool {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 || fds[1].revents != 0) return false;
    char buf[16384];
    const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
    if (got <= 0) return false;
    in.append(buf, static_cast<std::size_t>(got));
    return true;
  };
  // Reads up to the blank line, takes Content-Length from the lower-cased head (no header means an
  // empty body), and reads the whole body before answering.
  auto exchange = [&]() -> bool {
    std::size_t head_end;
    while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
      if (!read_more()) return false;
    }
    std::size_t length = 0;
    const std::string head = lower(std::string_view(in).substr(0, head_end));
    if (const auto at = head.find("\r\ncontent-length:"); at != std::string::npos) {
      // 17 is the length of "\r\ncontent-length:"; stoul skips the following spaces and stops at
      // \r, so "\r\ncontent-length: 42\r\n" gives 42.
      length = std::stoul(head.substr(at + 17));
    }
    while (in.size() < head_end + 4 + length) {
      if (!read_more()) return false;
    }
    std::string out = "HTTP/1.1 200 OK\r\n";
    for (const auto& [k, v] : headers_) out += fmt::format("{}: {}\r\n", k, v);
    out += "transfer-encoding: chunked\r\n\r\n";
    if (!write_all(fd, out)) return false;
    for (std::size_t i = 0; i < count_; ++i) {
      {
        std::unique_lock lock(mutex_);
        // Piece i goes out only once allowed_ exceeds i, unless the upstream is stopping.
        cv_.wait(lock, [&] { return stopping_ || i < allowed_; });
        if (stopping_) return false;
      }
      const std::string data = piece_(i);
      // Each piece is one chunk: its size in hex ("12c\r\n" for 300 bytes), the data, then CRLF;
      // the zero-size chunk after the loop ends the body.
      if (!write_all(fd, fmt::format("{:x}\r\n", data.size())) || !write_all(fd, data) || !write_all(fd, "\r\n")) {
        return false;
      }
    }
    return write_all(fd, "0\r\n\r\n");
  };
  if (exchange()) {
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
    }
    cv_.notify_all();
    // After the body, input is read and dropped until the client closes or the upstream stops, so
    // this side never closes first.
    while (read_more()) {
    }
  }
  ::close(fd);
}

// ------------------------------------------------------------ LiveRequest

struct LiveRequest::State {
  // request gets the static callbacks with this as user pointer, so State must stay where it was
  // made; the easy handle then joins a new multi handle.
  State(Proto proto, const RequestSpec& spec) : request(proto, spec, &State::on_body, &State::on_header, this) {
    multi = curl_multi_init();
    if (multi == nullptr) throw std::runtime_error("curl init failed");
    curl_multi_add_handle(multi, request.handle());
  }

  ~State() { close(); }

  // A second call does nothing once multi is null; the easy handle is removed before either handle
  // is cleaned up.
  void close() {
    if (multi != nullptr) {
      curl_multi_remove_handle(multi, request.handle());
      request.cleanup();
      curl_multi_cleanup(multi);
      multi = nullptr;
    }
  }

  // Returning size*n tells curl every byte was taken; a smaller count would make curl fail the
  // transfer.
  static size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* s = static_cast<State*>(user);
    {
      std::lock_guard lock(s->mutex);
      s->result.body.append(data, size * n);
    }
    s->cv.notify_all();
    return size * n;
  }

  // head_seen, which wait_for_head waits on, is set when take_head_line returns true.
  static size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* s = static_cast<State*>(user);
    std::lock_guard lock(s->mutex);
    if (take_head_line(std::string_view(data, size * n), s->result.headers)) {
      s->head_seen = true;
      s->cv.notify_all();
    }
    return size * n;
  }

  // Drives the transfer until it ends or the client leaves; parks while
  // reading is stopped.
  void run() {
    // The mutex covers only the flag checks, never curl_multi_perform, because the callbacks run
    // inside it and lock the same mutex.
    for (;;) {
      {
        std::unique_lock lock(mutex);
        // While stopped, the thread waits here instead of calling curl, so nothing more is read
        // from the socket; parked tells stop_reading this point was reached.
        if (stopped && !leaving) {
          parked = true;
          cv.notify_all();
          cv.wait(lock, [&] { return !stopped || leaving; });
          parked = false;
        }
        if (leaving) return;
      }
      int running = 0;
      curl_multi_perform(multi, &running);
      // running 0 means the transfer ended; its code comes from the CURLMSG_DONE message, and the
      // outcome is stored before done is set.
      if (running == 0) {
        CURLcode code = CURLE_OK;
        int left = 0;
        while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
          if (m->msg == CURLMSG_DONE) code = m->data.result;
        }
        std::lock_guard lock(mutex);
        request.set_outcome(code, result);
        done = true;
        cv.notify_all();
        return;
      }
      // Waits up to 100 ms; curl_multi_wakeup from stop_reading or leave cuts it short.
      curl_multi_poll(multi, nullptr, 0, 100, nullptr);
    }
  }

  EasyRequest request;
  CURLM* multi = nullptr;

  std::mutex mutex;
  std::condition_variable cv;
  HttpResult result;
  bool head_seen = false;
  bool stopped = false;
  bool parked = false;
  bool leaving = false;
  bool done = false;
};

// The thread holds the raw State pointer; the destructor joins it through leave before state_
// goes.
LiveRequest::LiveRequest(Proto proto, const RequestSpec& spec) : state_(std::make_unique<State>(proto, spec)) {
  thread_ = std::thread([s = state_.get()] { s->run(); });
}

LiveRequest::~LiveRequest() { leave(); }

// Compares the whole body, not a substring; false on timeout or when the transfer ended with
// another body.
bool LiveRequest::wait_for_body(std::string_view text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->result.body == text || state_->done; }) &&
         state_->result.body == text;
}

bool LiveRequest::wait_for_head(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->head_seen || state_->done; }) && state_->head_seen;
}

std::size_t LiveRequest::received() const {
  std::lock_guard lock(state_->mutex);
  return state_->result.body.size();
}

// Returns once the thread is parked or the transfer has ended; from then on no more body arrives
// until resume_reading.
void LiveRequest::stop_reading() {
  std::unique_lock lock(state_->mutex);
  state_->stopped = true;
  curl_multi_wakeup(state_->multi);
  state_->cv.wait(lock, [&] { return state_->parked || state_->done; });
}

void LiveRequest::resume_reading() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopped = false;
  }
  state_->cv.notify_all();
}

// Wakes the thread wherever it waits, joins it and drops the transfer. True if the transfer had
// not ended; false if it had, or if finish or an earlier leave already joined the thread.
bool LiveRequest::leave() {
  if (!thread_.joinable()) return false;
  {
    std::lock_guard lock(state_->mutex);
    state_->leaving = true;
  }
  state_->cv.notify_all();
  curl_multi_wakeup(state_->multi);
  thread_.join();
  state_->close();
  return !state_->done;
}

// The join returns only when the transfer ends, so reading must not be left stopped. After leave,
// read_reply is skipped, because the handles are closed, and the result holds what was gathered.
HttpResult LiveRequest::finish() {
  if (thread_.joinable()) thread_.join();
  HttpResult r;
  {
    std::lock_guard lock(state_->mutex);
    r = state_->result;
  }
  if (state_->multi != nullptr) state_->request.read_reply(r);
  state_->close();
  return r;
}

// -------------------------------------------------------- BareHttp2Client

struct BareHttp2Client::Session {
  explicit Session(BareHttp2Client& owner) : owner(owner) {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_option* option = nullptr;
    if (nghttp2_session_callbacks_new(&callbacks) != 0 || nghttp2_option_new(&option) != 0) {
      throw std::runtime_error("nghttp2 setup failed");
    }
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &Session::on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Session::on_data);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Session::on_frame);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Session::on_close);
    // The window is given back only as the test says (open_window).
    nghttp2_option_set_no_auto_window_update(option, 1);
    const int rv = nghttp2_session_client_new2(&session, callbacks, this, option);
    // The callbacks and the option are deleted as soon as the session exists.
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);
    if (rv != 0) throw std::runtime_error("nghttp2_session_client_new2 failed");
  }
  ~Session() { nghttp2_session_del(session); }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                       const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    auto& c = static_cast<Session*>(user)->owner;
    // Only stream 1 is recorded: :status becomes status, other pseudo-headers are dropped, and
    // ordinary headers keep their order.
    if (frame->hd.stream_id != 1) return 0;
    const std::string n(reinterpret_cast<const char*>(name), namelen);
    const std::string v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":status")
      c.status = std::stoi(v);
    else if (!n.starts_with(":"))
      c.headers.emplace_back(n, v);
    return 0;
  }

  // Automatic window updates are off, so received bytes free window only when consumed: at once
  // while the window is open, or else later, when open_window returns the count kept in
  // unconsumed.
  static int on_data(nghttp2_session* s, uint8_t, int32_t stream_id, const uint8_t* data, size_t len, void* user) {
    auto* self = static_cast<Session*>(user);
    if (stream_id == 1) self->owner.body.append(reinterpret_cast<const char*>(data), len);
    if (self->window_open) {
      nghttp2_session_consume(s, stream_id, len);
    } else {
      self->unconsumed += len;
    }
    return 0;
  }

  // Counts DATA frames on stream 1, records the RST_STREAM error code, and marks the reply ended
  // on END_STREAM in DATA or HEADERS.
  static int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto& c = static_cast<Session*>(user)->owner;
    if (frame->hd.stream_id != 1) return 0;
    if (frame->hd.type == NGHTTP2_DATA) ++c.data_frames;
    if (frame->hd.type == NGHTTP2_RST_STREAM) c.reset = frame->rst_stream.error_code;
    if ((frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
      c.ended = true;
    }
    return 0;
  }

  static int on_close(nghttp2_session*, int32_t stream_id, uint32_t, void* user) {
    if (stream_id == 1) static_cast<Session*>(user)->stream_closed = true;
    return 0;
  }

  // Gives out at most length bytes per call and sets EOF on the last piece: 20000 bytes with
  // length 16384 go as 16384, then 3616 with EOF, and an empty body sends EOF at once.
  static ssize_t read_body(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                           nghttp2_data_source* source, void*) {
    auto* self = static_cast<Session*>(source->ptr);
    const std::size_t n = std::min(length, self->request_body.size() - self->body_offset);
    std::memcpy(buf, self->request_body.data() + self->body_offset, n);
    self->body_offset += n;
    if (self->body_offset == self->request_body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  BareHttp2Client& owner;
  nghttp2_session* session = nullptr;
  std::string request_body;
  std::size_t body_offset = 0;
  bool window_open = false;
  std::size_t unconsumed = 0;
  bool stream_closed = false;
};

BareHttp2Client::BareHttp2Client(std::uint16_t port)
    : fd_(connect_loopback(port)), session_(std::make_unique<Session>(*this)) {
  set_no_delay(fd_);
}

BareHttp2Client::~BareHttp2Client() {
  session_.reset();
  if (fd_ >= 0) ::close(fd_);
}

// Repeats mem_send until nghttp2 has nothing queued and writes each buffer fully; false on a
// library error or a failed or empty send.
bool BareHttp2Client::flush() {
  for (;;) {
    const uint8_t* data = nullptr;
    const ssize_t n = nghttp2_session_mem_send(session_->session, &data);
    if (n < 0) return false;
    if (n == 0) return true;
    std::string_view out(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    while (!out.empty()) {
      const ssize_t w = ::send(fd_, out.data(), out.size(), MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      out.remove_prefix(static_cast<std::size_t>(w));
    }
  }
}

void BareHttp2Client::send_request(std::string_view method, std::string_view path, const HeaderList& fields,
                                   std::optional<std::string> body) {
  // Pseudo-headers must come before the caller's fields.
  nghttp2_submit_settings(session_->session, NGHTTP2_FLAG_NONE, nullptr, 0);
  HeaderList all = {
      {":method", std::string(method)}, {":scheme", "http"}, {":authority", "127.0.0.1"}, {":path", std::string(path)}};
  all.insert(all.end(), fields.begin(), fields.end());
  // nva points into the strings of all, which live until the submit call returns.
  std::vector<nghttp2_nv> nva;
  for (auto& [k, v] : all) {
    nva.push_back({reinterpret_cast<uint8_t*>(k.data()), reinterpret_cast<uint8_t*>(v.data()), k.size(), v.size(),
                   NGHTTP2_NV_FLAG_NONE});
  }
  nghttp2_data_provider provider{};
  if (body) {
    session_->request_body = std::move(*body);
    provider.source.ptr = session_.get();
    provider.read_callback = &Session::read_body;
  }
  // The request must be the first on the session, so that it opens stream 1, the only stream the
  // callbacks record.
  if (nghttp2_submit_request(session_->session, nullptr, nva.data(), nva.size(), body ? &provider : nullptr, nullptr) !=
      1) {
    throw std::runtime_error("nghttp2_submit_request did not open stream 1");
  }
  if (!flush()) throw std::runtime_error("sending the request failed");
}

// Widens the connection window (stream 0) and stream 1's window to 16 MiB, returns the held-back
// bytes, and sends the resulting frames.
void BareHttp2Client::open_window() {
  nghttp2_session* s = session_->session;
  session_->window_open = true;
  constexpr int32_t kWide = 16 * 1024 * 1024;
  nghttp2_session_set_local_window_size(s, NGHTTP2_FLAG_NONE, 0, kWide);
  nghttp2_session_set_local_window_size(s, NGHTTP2_FLAG_NONE, 1, kWide);
  nghttp2_session_consume(s, 1, session_->unconsumed);
  session_->unconsumed = 0;
  flush();
}

// True when stream 1 closed, the connection ended or a send failed; false at the deadline. ceil
// turns a remainder under 1 ms into a 1 ms poll, so the wait does not end early.
bool BareHttp2Client::run_until_closed(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (!flush() || session_->stream_closed || connection_closed) return true;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0 || nghttp2_session_mem_recv(session_->session, reinterpret_cast<const uint8_t*>(buf),
                                           static_cast<std::size_t>(n)) < 0) {
      // End of stream, a socket error, or input that nghttp2 rejects ends the connection, which is
      // seen on the next turn.
      connection_closed = true;
    }
  }
}

// ----------------------------------------------------------------- helpers

std::uint64_t kernel_queued(std::uint16_t port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the column names
  std::uint64_t total = 0;
  while (std::getline(in, line)) {
    unsigned local_ip = 0, local_port = 0, remote_ip = 0, remote_port = 0, state = 0;
    unsigned long tx = 0, rx = 0;
    // Fields are slot, local address:port, remote address:port, state and tx:rx queues, all in
    // hex; lines that don't parse are skipped.
    if (std::sscanf(line.c_str(), " %*u: %8X:%4X %8X:%4X %2X %8lX:%8lX", &local_ip, &local_port, &remote_ip,
                    &remote_port, &state, &tx, &rx) != 7) {
      continue;
    }
    constexpr unsigned kLoopback = 0x0100007F;  // 127.0.0.1 as the kernel prints it
    constexpr unsigned kListen = 0x0A;
    const bool ours = (local_port == port && local_ip == kLoopback) || (remote_port == port && remote_ip == kLoopback);
    if (ours && state != kListen) total += tx + rx;
  }
  return total;
}

// Checks every 10 ms; at the deadline it returns what it has, which may be fewer than count.
std::vector<std::string> wait_for_lines(LogCapture& log, std::string_view needle, std::size_t count,
                                        std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    auto lines = log.lines_with(needle);
    if (lines.size() >= count || Clock::now() >= deadline) return lines;
    std::this_thread::sleep_for(10ms);
  }
}

}  // namespace vellgard::testing
