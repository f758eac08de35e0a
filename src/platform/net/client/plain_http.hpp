#pragma once
// Internal to net/client (outsiders include platform/net/client/client.hpp).
// The built-in HTTP/1.1 client for plain http:// to an IP address that no
// proxy stands in front of (the local model server, a service on the same
// network): one request per connection at a time, connections kept per
// address for reuse. It answers exactly as the libcurl path does (the same
// HttpErrors, texts and classifications, the same limits, back-pressure and
// cancellation) at a fraction of the system calls: no readiness waits
// beside the reads, no poll of a pooled connection before each request.
//
// Nothing is sent twice: once a byte of a request has been written, a
// connection that then fails fails the request. Only a pooled connection
// that refuses the very first byte (the service had closed it) is replaced
// by a fresh one.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net/client/client.hpp"
#include "platform/net/deadline.hpp"

namespace vellgard::platform::net::plain {

// Where a request goes, from its normalised URL.
struct Target {
  boost::asio::ip::tcp::endpoint endpoint;
  std::string host_header;    // "127.0.0.1:8081", "[::1]:80" without ":80"
  std::string path_and_query;  // "/v1/chat/completions?x=1"
};

// Connections kept idle per address, and the transfers running, on one
// worker for one client. Destroyed on its worker when the runtime stops:
// idle connections are closed and running transfers aborted.
//
// A connection comes back only after a complete reply with nothing left
// over. While it sits idle it is watched: the moment it turns readable (a
// byte the service sent unasked, such as a 408, or its close) it is closed,
// so no request is ever written to it and nothing it holds is read as the
// next request's reply. Connections idle for longer than the pool's limit
// are closed by the pool's own timer, with no request needed.
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  using Clock = std::chrono::steady_clock;
  // A connection and its read buffer, which goes with it into the pool so
  // that a request on a kept connection allocates none.
  struct Connection {
    boost::asio::ip::tcp::socket socket;
    boost::beast::flat_buffer buffer;
  };
  // Idle connections one pool keeps open (the oldest goes first).
  static constexpr std::size_t kMaxIdle = 256;

  Pool(boost::asio::io_context& context, std::optional<std::chrono::seconds> max_idle);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  boost::asio::io_context& context() { return context_; }

  // The connection to `endpoint` given back last, if one is idle, quiet and
  // younger than the limit.
  std::optional<Connection> take(const boost::asio::ip::tcp::endpoint& endpoint);
  // `connection` has just carried a complete reply and holds no input.
  void give_back(const boost::asio::ip::tcp::endpoint& endpoint, Connection connection);

  // Running transfers, told when the pool goes.
  struct Member {
    virtual void on_pool_closed() = 0;
    Member* prev = nullptr;
    Member* next = nullptr;

   protected:
    ~Member() = default;
  };
  void attach(Member* m);
  void detach(Member* m);

 private:
  struct Idle {
    std::uint64_t id;
    boost::asio::ip::tcp::endpoint endpoint;
    Connection connection;
    Clock::time_point since;
    // The watch's read has taken place: the connection is no longer quiet
    // and goes as soon as the read's handler runs.
    bool stirred = false;
  };
  void watch(Idle& idle);
  void close_stirred(std::uint64_t id);
  void drop_older_than(Clock::time_point limit);
  void arm_expiry();
  static void on_expiry(void* owner);

  boost::asio::io_context& context_;
  std::optional<std::chrono::seconds> max_idle_;
  std::list<Idle> idle_;  // oldest first; elements stay put while watched
  std::uint64_t next_id_ = 0;
  Deadline expiry_;
  Member* running_ = nullptr;
};

// Starts the request on the calling worker's pool.
std::shared_ptr<ClientBody::Transfer> start(const std::shared_ptr<Pool>& pool, const Target& target,
                                            ClientRequest& request, const HttpClientSettings& settings,
                                            std::string url);

}  // namespace vellgard::platform::net::plain
