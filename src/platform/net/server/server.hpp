#pragma once
// net/server's public header. The room is the proxy's listening side: the
// accept loop, protocol sniffing, the HTTP/1.1 and HTTP/2 front ends and the
// response pump that serves both. Outsiders use Server, ServerOptions and
// ClientLimits from here, with the shared Handler, request, response and
// body-stream types of net/; everything else in net/server is internal to it.
//
// The HTTP server: one accept loop on the calling thread, one event loop per
// worker thread (one io_context each, shared nothing), accepted sockets
// handed to the workers in turn. Each connection is sniffed: the HTTP/2
// client preface selects HTTP/2 (cleartext, prior knowledge), anything else
// HTTP/1.1. Accepted sockets get TCP_NODELAY.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>

#include "platform/net/body_stream.hpp"
#include "platform/net/runtime.hpp"
#include "platform/net/socket_addr.hpp"
#include "platform/result.hpp"

namespace vellgard::platform::net {

// Time limits on clients, so that silent connections do not hold
// descriptors for ever. None of them runs while the proxy itself is the one
// waiting (for its handler or a service). Fixed in the product; tests shrink
// them.
struct ClientLimits {
  // From the connection's start, or a request's first byte, to its complete head.
  std::chrono::milliseconds request_head{60'000};
  // Idle between requests (HTTP/1.1), or without open streams (HTTP/2).
  std::chrono::milliseconds keep_alive{75'000};
  // A request body of which no byte arrives.
  std::chrono::milliseconds body_progress{60'000};
  // A client that takes none of a pending reply's bytes.
  std::chrono::milliseconds send_stall{60'000};
};

inline constexpr std::size_t kBodyBudget = 256 * 1024 * 1024;

struct ServerOptions {
  // The run time whose workers serve the connections; when absent the
  // server makes its own with `workers` threads.
  std::shared_ptr<Runtime> runtime;
  unsigned workers = 0;  // 0: one per logical processor the process may run on
  std::size_t body_limit = kDefaultBodyLimit;
  // Bytes of unfinished request bodies that all connections may hold
  // together; a body that would pass it is refused with 503 and its
  // connection closed (HTTP/1.1) or its stream answered 503 (HTTP/2).
  // Fixed in the product; tests shrink it.
  std::size_t body_budget = kBodyBudget;
  ClientLimits limits;
};

class Server {
 public:
  // Binds and listens on addr (port 0: the system chooses). The error is the
  // operating system's error of the bind or listen.
  static Result<std::unique_ptr<Server>, std::error_code> bind(const SocketAddr& addr, Handler handler,
                                                               ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The bound address (with the chosen port when bound to port 0).
  SocketAddr local_addr() const;

  // Accepts on the calling thread until stop() (from another thread). A
  // failed accept that is a connection error is skipped; any other is
  // logged at ERROR as "accept error: {}" and accepting resumes after one
  // second, so serve() ends only through stop(). Returns the serving error,
  // if any.
  Result<void, std::error_code> serve();

  // For tests: serve() on a background thread; stop() ends it, closes every
  // connection on its own worker and stops the run time. The process itself
  // never stops its server.
  void start_background();
  void stop();

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vellgard::platform::net
