#pragma once
// Fixtures of the end-to-end tests. Everything here talks over real sockets
// on 127.0.0.1; nothing replaces a class of the proxy.
//
//   TempDir        a fresh folder under the system temp folder, removed with
//                  its contents on destruction; write() creates files in it.
//   TestServer     the real router (ProxyServer::create, AppState::clone,
//                  make_router) served by the real HTTP server on
//                  127.0.0.1 port 0 on background threads; stopped on
//                  destruction.
//   FakeUpstream   a scriptable HTTP/1.1 server on 127.0.0.1 port 0, written
//                  with plain blocking sockets on threads of its own, so it
//                  shares no code with the proxy. Each request takes the next
//                  queued Reply (or the default one) and is recorded.
//   http_request   a client over libcurl's easy interface, HTTP/1.1 or
//                  HTTP/2 with prior knowledge; header names lower-cased.
//   http_stream    the same, recording each piece of the body with the time
//                  it arrived.
//   AbandonedRequest  a request the test walks away from while it is in
//                  flight.
//   RawClient      a plain TCP client for bytes that no HTTP client sends.
//   run_binary     runs the built binary (VELLGARD_BINARY) with the given
//                  arguments, environment and working folder; collects
//                  stdout, stderr and the exit status. run_binary_until
//                  kills it once a given text has appeared on stdout;
//                  RunningBinary keeps it running while a test talks to it
//                  (RunSpec.program runs another program the same way).
//   PortHolder     a port in use: listening without accepting, or refusing.
//   LogCapture     the process's log lines, captured in memory.
//   SelfSignedTlsServer  a TLS server whose certificate nobody trusts.
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <cctype>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/log_capture.hpp"
#include "config/config.hpp"
#include "platform/net/server/server.hpp"
#include "server/app_state.hpp"

namespace vellgard::testing {

// ASCII lower-casing of header names and values.
inline std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

using namespace std::chrono_literals;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// ---------------------------------------------------------------- TempDir
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Writes text to a path relative to the folder, creating folders on the way.
  std::filesystem::path write(const std::filesystem::path& relative, std::string_view text) const;

 private:
  std::filesystem::path path_;
};

// ------------------------------------------------------------- TestServer
class TestServer {
 public:
  // The configuration's bind is replaced by 127.0.0.1:0. Throws
  // std::runtime_error when the server cannot be built or bound.
  explicit TestServer(config::Config config = config::Config::built_in());
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string base_url() const;  // "http://127.0.0.1:<port>"
  std::string url(std::string_view path) const { return base_url() + std::string(path); }

  // The state the router serves (its counter and statistics are shared with
  // the server object's state).
  const server::AppState& state() const { return *router_state_; }
  // The server object's own state, which serves no request.
  const server::AppState& original_state() const { return proxy_->state; }

 private:
  std::optional<server::ProxyServer> proxy_;
  std::shared_ptr<const server::AppState> router_state_;
  std::unique_ptr<platform::net::Server> server_;
  std::uint16_t port_ = 0;
};

// ----------------------------------------------------------- FakeUpstream
struct Reply {
  struct Chunk {
    std::chrono::milliseconds delay{0};  // waited before the chunk is written
    std::string data;
  };
  enum class Ending {
    Complete,  // the whole reply
    Cut,       // the head and the body pieces, then the connection is closed
               // before the declared body is complete
    Hold,      // nothing is sent; the connection stays open until the
               // upstream is destroyed
  };

  int status = 200;
  HeaderList headers;  // written as given; content-length or
                       // transfer-encoding is added unless present
  std::string body;    // sent whole with content-length (when chunks is empty)
  std::vector<Chunk> chunks;  // non-empty: sent with chunked transfer coding
  Ending ending = Ending::Complete;
  std::chrono::milliseconds head_delay{0};  // waited before the head is sent

  static Reply json(int status, std::string body);
  static Reply event_stream(std::vector<Chunk> chunks);
  // Declares content-length of full_length, sends `partial`, then closes.
  static Reply cut(std::string partial, std::size_t full_length);
  static Reply hold();
};

struct RecordedRequest {
  std::string method;
  std::string target;
  HeaderList headers;  // names lower-cased, in order of arrival
  std::string body;
  std::optional<std::string> header(std::string_view name) const;
};

class FakeUpstream {
 public:
  FakeUpstream();
  ~FakeUpstream();
  FakeUpstream(const FakeUpstream&) = delete;
  FakeUpstream& operator=(const FakeUpstream&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:<port>"

  // Replies are taken in order, one per request; once the queue is empty,
  // the default reply answers (at first: 200, JSON body "{}").
  void enqueue(Reply reply);
  void set_default(Reply reply);

  std::vector<RecordedRequest> requests() const;
  // Waits until at least n requests have been received; false on time-out.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout = 5s) const;
  // Connections accepted so far (also those that sent no request).
  std::size_t connections() const;
  // Connections that the peer closed, seen at once also while a reply is
  // held or paused between its pieces; waits until there are at least n.
  std::size_t peer_closes() const;
  bool wait_for_peer_closes(std::size_t n, std::chrono::milliseconds timeout = 5s) const;

 private:
  void accept_loop();
  void serve_connection(int fd);
  Reply next_reply();

  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<std::thread> workers_;
  std::vector<int> open_fds_;
  std::deque<Reply> queue_;
  Reply default_reply_;
  std::vector<RecordedRequest> requests_;
  std::size_t connections_ = 0;
  std::size_t peer_closes_ = 0;
  bool stopping_ = false;
};

// ------------------------------------------------------------ HTTP client
enum class Proto { Http1, Http2 };
const char* proto_name(Proto p);

struct HttpResult {
  long status = 0;
  HeaderList headers;  // names lower-cased, in order; no status line
  std::string body;
  int curl_code = 0;  // CURLcode; 0 when the exchange completed
  std::string error;  // curl's error text when curl_code != 0
  std::string http_version;  // "1.1" or "2"

  std::optional<std::string> header(std::string_view name) const;
  std::size_t header_count(std::string_view name) const;
};

struct StreamPiece {
  std::chrono::steady_clock::time_point at;
  std::string data;
};

struct StreamResult : HttpResult {
  std::chrono::steady_clock::time_point started;
  std::vector<StreamPiece> pieces;
};

struct RequestSpec {
  std::string method = "GET";
  std::string url;
  HeaderList headers;
  std::optional<std::string> body;
  std::chrono::milliseconds timeout = 10s;
};

HttpResult http_request(Proto proto, const RequestSpec& spec);
StreamResult http_stream(Proto proto, const RequestSpec& spec);

// A request that the test abandons while it is in flight: started on a
// thread of its own at construction; leave() closes its connection and
// returns once it is closed (false when the exchange had already ended).
// The destructor leaves when the test has not.
class AbandonedRequest {
 public:
  AbandonedRequest(Proto proto, const RequestSpec& spec);
  ~AbandonedRequest();
  AbandonedRequest(const AbandonedRequest&) = delete;
  AbandonedRequest& operator=(const AbandonedRequest&) = delete;
  bool leave();

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::thread thread_;
};

// A POST of `body` as JSON: `headers`, then the content-type.
RequestSpec json_post(const std::string& url, std::string body, HeaderList headers = {});

// Shorthands.
HttpResult http_get(Proto proto, const std::string& url);
HttpResult http_post_json(Proto proto, const std::string& url, std::string body, HeaderList headers = {});

// -------------------------------------------------------------- RawClient
class RawClient {
 public:
  explicit RawClient(std::uint16_t port);  // throws when it cannot connect
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool send(std::string_view bytes);  // false when the peer has gone
  // Reads until the peer closes or the time runs out.
  std::string read_until_close(std::chrono::milliseconds timeout = 5s);
  // Reads until `text` has arrived (or close / time-out); returns what came.
  std::string read_until(std::string_view text, std::chrono::milliseconds timeout = 5s);
  // True when the peer closed the connection within the time.
  bool closed_within(std::chrono::milliseconds timeout);
  void close();
  // Closes with a reset (SO_LINGER 0) instead of an orderly close.
  void reset();

 private:
  int fd_ = -1;
  std::string pending_;
};

// ---------------------------------------------------------------- Binary
struct RunResult {
  int exit_code = -1;  // -1 when ended by a signal
  int signal = 0;
  bool timed_out = false;
  std::string out;
  std::string err;
};

struct RunSpec {
  std::filesystem::path program;  // empty: the built binary
  std::vector<std::string> args;  // without the program itself
  // The child's whole environment, besides PATH. HOME is set to the working
  // folder and NO_COLOR to 1 unless given here.
  HeaderList env;
  std::filesystem::path cwd;
  std::chrono::milliseconds timeout = 10s;
  // The child's limit on its address space (RLIMIT_AS), in bytes.
  std::optional<std::uint64_t> address_space_limit;
  // The child's soft limit on open files (RLIMIT_NOFILE); the hard limit is
  // left as this process has it.
  std::optional<std::uint64_t> open_files_soft_limit;
};

// Runs to the end (killed after the time-out).
RunResult run_binary(const RunSpec& spec);
// Runs until `text` appears on stdout, then kills the process; timed_out
// when the text did not appear in time.
RunResult run_binary_until(const RunSpec& spec, std::string_view text);

// The binary running in the background: started by the constructor, killed
// (SIGKILL) and reaped by the destructor. Its output is collected as it comes.
class RunningBinary {
 public:
  explicit RunningBinary(const RunSpec& spec);
  ~RunningBinary();
  RunningBinary(const RunningBinary&) = delete;
  RunningBinary& operator=(const RunningBinary&) = delete;

  // Waits until `text` has appeared on stdout; false on time-out or exit.
  bool wait_for_stdout(std::string_view text, std::chrono::milliseconds timeout = 5s);
  std::string out() const;
  std::string err() const;
  int pid() const { return pid_; }

 private:
  void read_loop();
  int pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  bool ended_ = false;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::string out_, err_;
  std::thread reader_;
};

std::filesystem::path binary_path();
std::filesystem::path source_dir();

// A port on 127.0.0.1, in use while this lives. Listening: a listener that
// accepts nothing (connections wait in its backlog). Refusing: bound but not
// listening, so that nothing listens there and connections are refused.
class PortHolder {
 public:
  enum class Mode { Listening, Refusing };
  explicit PortHolder(Mode mode = Mode::Listening);
  ~PortHolder();
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// The log lines of this process at level "info" and above (no colour, no
// thread ids), as CapturedLog keeps them; a line written before a reply was
// sent is there once the reply has arrived.
class LogCapture : public CapturedLog {
 public:
  LogCapture() : CapturedLog("info") {}
};

// A TLS server on 127.0.0.1 with a freshly made self-signed certificate for
// 127.0.0.1 (openssl s_server, a child process); it completes no HTTP
// exchange. available() is false when the openssl program is missing.
class SelfSignedTlsServer {
 public:
  SelfSignedTlsServer();
  ~SelfSignedTlsServer();
  bool available() const { return server_ != nullptr; }
  std::uint16_t port() const { return port_; }
  std::string why_unavailable() const { return why_; }

 private:
  TempDir dir_;
  std::unique_ptr<RunningBinary> server_;
  std::uint16_t port_ = 0;
  std::string why_;
};

}  // namespace vellgard::testing
