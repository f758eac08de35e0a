#pragma once
// The HTTP server: one accept loop on the calling thread, one event loop per
// worker thread (one io_context each, shared nothing), accepted sockets
// handed to the workers in turn. Each connection is sniffed: the HTTP/2
// client preface selects HTTP/2 (cleartext, prior knowledge), anything else
// HTTP/1.1. Accepted sockets get TCP_NODELAY.
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>

#include "platform/net/http.hpp"
#include "platform/net/socket_addr.hpp"
#include "platform/result.hpp"

namespace vellgard::platform::net {

struct ServerOptions {
  unsigned workers = 0;  // 0: one per logical processor the process may run on
  std::size_t body_limit = kDefaultBodyLimit;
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

  // For tests: serve() on a background thread; stop() ends it and joins the
  // workers. The process itself never stops its server.
  void start_background();
  void stop();

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vellgard::platform::net
