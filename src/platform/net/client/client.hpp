#pragma once
// net/client's public header. The room is the proxy's side as a client of
// the services: the HttpClient interface, its two engines (the built-in
// HTTP/1.1 client and libcurl's multi interface) and the engine-neutral
// failure record. Outsiders use HttpClient, HttpClientSettings,
// ClientRequest, ClientResponse and ClientBody from here, and HttpError with
// shown_url (http_error.hpp, which this header includes); everything else in
// net/client is internal to it.
//
// The HTTP client over libcurl: one multi handle per (client, worker), kept
// in the worker's runtime slot and driven by that worker's event loop
// through libcurl's socket and timer callbacks. Every call is made from a
// runtime worker thread (Runtime::current() is not null); a transfer lives
// on the worker that started it.
//
//   co_await client.send(request)  resumes when the reply head has arrived,
//                                  or with the client error;
//   co_await body.read_all()       the rest of the body, whole;
//   co_await body.next_chunk()     the next piece as it arrives (nullopt at
//                                  the end). The transfer pauses while a
//                                  piece is held and not yet taken, so a
//                                  slow reader holds a bounded amount.
//
// Cancellation: when the awaiting coroutine is cancelled (terminal
// cancellation through its cancellation slot, as when the client of the
// proxy goes away), the transfer is removed at once and its connection
// closed; the call then ends with an exception. Destroying a ClientBody
// (or a ClientResponse) cancels its transfer likewise.
//
// Limits: total (from sending until the body has been read to the end; a
// total of 0 fails every request at once as timed out, and one too large
// for the clock to represent is no limit), connect, TCP keep-alive, and
// pooled connections idle for longer than the pool limit are closed.
//
// Upstream connections: a request of which a byte was written is never
// sent again (nothing is retried); a connection is reused only after a
// complete reply with nothing left over, and an idle pooled connection is
// closed the moment it turns readable. TLS through the system's OpenSSL with verification on;
// proxy settings from the environment as libcurl reads them, never for
// loopback addresses. Plain http:// to an IP address that no proxy serves
// is carried by a small HTTP/1.1 client of our own on the same loop, with
// the same outcomes (see builtin_plain_http).
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/net/http.hpp"
#include "platform/net/client/http_error.hpp"
#include "platform/result.hpp"

namespace vellgard::platform::net {

struct HttpClientSettings {
  // Total time limit of one request, from sending until its reply body has
  // been read to the end (streamed bodies included).
  std::optional<std::chrono::milliseconds> total_timeout;
  std::optional<std::chrono::milliseconds> connect_timeout;
  std::optional<std::chrono::seconds> pool_idle_timeout;
  std::optional<std::chrono::seconds> tcp_keepalive;
  // Plain http:// to an IP address that no proxy serves goes through the
  // built-in HTTP/1.1 client (plain_http.hpp); false sends it through
  // libcurl like everything else.
  bool builtin_plain_http = true;
};

// The most a reply body read whole may hold: a reply relayed as one piece
// (a chat completion) is a few kilobytes, and whatever a service sends, the
// proxy's memory for one reply stays bounded.
inline constexpr std::size_t kWholeBodyLimit = 8 * 1024 * 1024;

struct ClientRequest {
  std::string method = "POST";
  std::string url;
  Headers headers;  // sent as given (the client adds no content type of its own)
  std::string body;
};

class ClientBody {
 public:
  struct Transfer;
  explicit ClientBody(std::shared_ptr<Transfer> transfer);
  ClientBody(ClientBody&&) noexcept;
  ClientBody& operator=(ClientBody&&) noexcept;
  ~ClientBody();  // cancels the transfer when it has not ended

  // Decode errors (their direct cause a Body error, then what broke it).
  // A body longer than `limit` is not read on: its transfer is stopped (the
  // connection closed) and the read fails as a Decode error.
  boost::asio::awaitable<Result<std::string, HttpError>> read_all(std::size_t limit = kWholeBodyLimit);
  boost::asio::awaitable<Result<std::optional<std::string>, HttpError>> next_chunk();
  // True when next_chunk() would complete without waiting.
  bool ready() const;

 private:
  std::shared_ptr<Transfer> transfer_;
};

struct ClientResponse {
  std::uint16_t status = 0;
  Headers headers;  // names lower-cased, in order of arrival
  ClientBody body;
};

// What one client has done on one worker (for tests and diagnostics): all
// zero before its first request there.
struct ClientCounters {
  std::uint64_t descriptors_watched = 0;  // upstream sockets registered with the loop
  std::uint64_t timer_arms = 0;           // libcurl's timer set to a new deadline
  std::uint64_t handles_made = 0;         // libcurl easy handles made
  std::size_t descriptors_now = 0;        // upstream sockets registered with the loop now
};

class HttpClient {
 public:
  // Fails with a Builder error when libcurl cannot be initialised.
  static Result<std::shared_ptr<HttpClient>, HttpError> create(HttpClientSettings settings);
  ~HttpClient();
  const HttpClientSettings& settings() const { return settings_; }

  boost::asio::awaitable<Result<ClientResponse, HttpError>> send(ClientRequest request) const;

  // This client's counters on the calling runtime worker (zeros on any
  // other thread).
  ClientCounters counters() const;

 private:
  struct OnWorker;
  explicit HttpClient(HttpClientSettings settings);
  // Checks the request and starts its transfer on the calling worker.
  Result<std::shared_ptr<ClientBody::Transfer>, HttpError> prepare(ClientRequest& request) const;

  HttpClientSettings settings_;
  std::uint64_t key_;  // this client's runtime slot
  std::string no_proxy_;  // CURLOPT_NOPROXY: the environment's list and loopback
  bool http_proxy_set_;   // the environment names a proxy for http:// URLs
};

}  // namespace vellgard::platform::net
