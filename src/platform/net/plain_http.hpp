#pragma once
// The built-in HTTP/1.1 client for plain http:// to an IP address that no
// proxy stands in front of (the local model server, a service on the same
// network): one request per connection at a time, connections kept per
// address for reuse. It answers exactly as the libcurl path does (the same
// HttpErrors, texts and classifications, the same limits, back-pressure and
// cancellation) at a fraction of the system calls: no readiness waits
// beside the reads, no poll of a pooled connection before each request.
//
// A pooled connection that the service closed while it sat idle is found
// when the request on it gets no reply byte at all; the request is then
// sent once more on a new connection (nothing of it was answered).
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net/client.hpp"

namespace vellgard::platform::net::plain {

// Where a request goes, from its normalised URL.
struct Target {
  boost::asio::ip::tcp::endpoint endpoint;
  std::string host_header;    // "127.0.0.1:8081", "[::1]:80" without ":80"
  std::string path_and_query;  // "/v1/chat/completions?x=1"
};

// The target of a normalised http:// URL whose host is an IP address;
// nullopt for any other URL (https, a host name), which libcurl serves.
std::optional<Target> target_of(std::string_view normalised_url);

// Connections kept idle per address, and the transfers running, on one
// worker for one client. Destroyed on its worker when the runtime stops:
// idle connections are closed and running transfers aborted.
class Pool {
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

  explicit Pool(boost::asio::io_context& context) : context_(context) {}
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  boost::asio::io_context& context() { return context_; }

  // The connection to `endpoint` given back last, if one is idle for less
  // than `max_idle` (older ones are closed).
  std::optional<Connection> take(const boost::asio::ip::tcp::endpoint& endpoint,
                                 std::optional<std::chrono::seconds> max_idle);
  void give_back(const boost::asio::ip::tcp::endpoint& endpoint, Connection connection);
  std::size_t idle() const { return idle_.size(); }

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
    boost::asio::ip::tcp::endpoint endpoint;
    Connection connection;
    Clock::time_point since;
  };
  void drop_older_than(Clock::time_point limit);

  boost::asio::io_context& context_;
  std::vector<Idle> idle_;  // oldest first
  Member* running_ = nullptr;
};

// Starts the request on the calling worker's pool.
std::shared_ptr<ClientBody::Transfer> start(const std::shared_ptr<Pool>& pool, const Target& target,
                                            ClientRequest& request, const HttpClientSettings& settings,
                                            std::string url);

}  // namespace vellgard::platform::net::plain
