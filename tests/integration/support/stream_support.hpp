#pragma once
// Fixtures of the streaming tests, beside those of support.hpp. All of them
// talk over real sockets on 127.0.0.1.
//
//   PacedUpstream    an HTTP/1.1 service that answers one event stream whose
//                    pieces go out only as the test lets them, written
//                    without blocking so that it knows how much the kernel
//                    has taken and when it could take no more.
//   LiveRequest      a request in flight on a thread of its own: the test
//                    watches its body arrive, stops reading the socket and
//                    starts again, or leaves.
//   BareHttp2Client  one HTTP/2 request over a plain socket, showing the
//                    frames of its reply and keeping the stream's window as
//                    the test says (closed at 65,535 bytes until opened).
//   kernel_queued    the bytes the kernel holds in the send and receive
//                    queues of the TCP connections on a loopback port.
//   wait_for_lines   waits until a LogCapture has the lines with a text.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "integration/support/support.hpp"

namespace vellgard::testing {

// ---------------------------------------------------------- PacedUpstream
class PacedUpstream {
 public:
  using Piece = std::function<std::string(std::size_t index)>;
  // The reply: status 200 with `headers` (transfer-encoding chunked is
  // added), then pieces 0 .. count-1, each one chunk, then the last chunk.
  // The first `allowed` pieces go out at once. One connection, one request.
  PacedUpstream(std::size_t count, Piece piece, std::size_t allowed, HeaderList headers = {});
  ~PacedUpstream();
  PacedUpstream(const PacedUpstream&) = delete;
  PacedUpstream& operator=(const PacedUpstream&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:<port>"

  // Lets the first n pieces go out.
  void allow(std::size_t n);
  // Bytes of the reply (head and framing included) the kernel has taken.
  std::uint64_t bytes_sent() const;
  // The whole reply has been written.
  bool finished() const;
  // Waits until the reply is finished, or the writer has waited for room
  // in its socket for `quiet` without any byte going out; false when the
  // time runs out first.
  bool wait_settled(std::chrono::milliseconds quiet, std::chrono::milliseconds timeout) const;

 private:
  void serve();
  bool write_all(int fd, std::string_view data);

  std::size_t count_;
  Piece piece_;
  HeaderList headers_;
  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::size_t allowed_;
  std::uint64_t sent_ = 0;
  bool blocked_ = false;
  std::chrono::steady_clock::time_point last_progress_;
  bool finished_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

// ------------------------------------------------------------ LiveRequest
class LiveRequest {
 public:
  // Starts the request, set up as http_request sets it up.
  LiveRequest(Proto proto, const RequestSpec& spec);
  ~LiveRequest();  // leaves when still running
  LiveRequest(const LiveRequest&) = delete;
  LiveRequest& operator=(const LiveRequest&) = delete;

  // Waits until the body received so far equals `text` exactly; false on
  // time-out or when the exchange ended otherwise.
  bool wait_for_body(std::string_view text, std::chrono::milliseconds timeout = 5s);
  // Waits until the reply head has arrived.
  bool wait_for_head(std::chrono::milliseconds timeout = 5s);
  std::size_t received() const;

  // The transfer is no longer driven, so its socket is not read; returns
  // once that holds. resume_reading() drives it again.
  void stop_reading();
  void resume_reading();

  // Closes the connection; returns once it is closed. False when the
  // exchange had already ended.
  bool leave();
  // Waits for the end of the exchange (reading must not be stopped).
  HttpResult finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::thread thread_;
};

// -------------------------------------------------------- BareHttp2Client
class BareHttp2Client {
 public:
  explicit BareHttp2Client(std::uint16_t port);  // throws when it cannot connect
  ~BareHttp2Client();
  BareHttp2Client(const BareHttp2Client&) = delete;
  BareHttp2Client& operator=(const BareHttp2Client&) = delete;

  // Sends the connection preface and one request (stream 1); header names
  // are given lower-case.
  void send_request(std::string_view method, std::string_view path, const HeaderList& headers,
                    std::optional<std::string> body);
  // From now on the client gives back every byte of DATA it takes, and
  // widens both windows at once.
  void open_window();
  // Reads and handles frames until stream 1 has ended (END_STREAM or a
  // reset) or the connection closed; false when the time ran out first.
  bool run_until_closed(std::chrono::milliseconds timeout);

  int status = 0;
  HeaderList headers;  // the reply's fields, without pseudo-fields
  std::string body;
  std::size_t data_frames = 0;         // DATA frames of stream 1 (empty ones too)
  bool ended = false;                  // END_STREAM arrived
  std::optional<std::uint32_t> reset;  // RST_STREAM's error code
  bool connection_closed = false;

 private:
  struct Session;
  bool flush();
  int fd_ = -1;
  std::unique_ptr<Session> session_;
};

// ----------------------------------------------------------------- helpers

// The sum of the send and receive queues of every TCP connection on
// 127.0.0.1 with `port` at either end (from /proc/net/tcp).
std::uint64_t kernel_queued(std::uint16_t port);

// Waits until `log` has at least `count` lines with `needle`; returns them
// (fewer when the time ran out).
std::vector<std::string> wait_for_lines(LogCapture& log, std::string_view needle, std::size_t count = 1,
                                        std::chrono::milliseconds timeout = 10s);

}  // namespace vellgard::testing
