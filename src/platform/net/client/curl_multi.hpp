#pragma once
// Internal to net/client (outsiders include platform/net/client/client.hpp).
// One libcurl multi handle driven by one worker's event loop: libcurl's
// socket callback starts readiness waits on the descriptors it reports and
// its timer callback sets one steady timer; each wait or timer that fires
// hands the event back to curl_multi_socket_action, and finished transfers
// are reported to their owners.
//
// Descriptors. libcurl owns every socket; the loop waits on a duplicate of
// each one it reports (a descriptor of our own, on the same socket), so
// that whatever libcurl closes, and whatever number the system hands out
// again, the loop never touches a descriptor that is not its own. The
// sockets of connections are opened and closed through this multi's socket
// functions (set on each easy handle by prepare()), which tells it when a
// socket really goes: a connection that libcurl keeps in its pool stays
// watched (registered with the loop, no wait running) between transfers
// instead of being dropped and registered again for every request. libcurl
// 7.88 closes a connect attempt that did not complete (a timed-out one)
// without the close function; such a socket is only ever asked for
// writing, and its duplicate is closed as soon as libcurl stops reporting
// it, or when its number comes back from the open function.
//
// Idle connections. A connection that a transfer leaves in libcurl's pool
// is watched while it sits there: when it turns readable (bytes the
// service sent unasked, or its close), or when it has been idle for longer
// than the pool limit, its socket is drained and shut down, so that
// libcurl finds it dead instead of reading those bytes as the next reply,
// and the service sees it closed at once.
//
// Timer. A timeout of 0 ms (curl_multi_add_handle asks for one) is run from
// a posted handler, not through the timer; the timer is re-armed only for a
// deadline earlier than the one it holds (a later one is found when it
// fires: libcurl reports its next timeout again whenever it is run for a
// timeout, and the multi asks libcurl when it has not).
//
// Nothing here calls back into libcurl from inside a libcurl callback, and
// owners are told of events only from the loop, right after the libcurl
// call that saw them has returned (never from inside it), so they may add,
// remove or pause transfers in what they do next.
#include <curl/curl.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "platform/net/deadline.hpp"

namespace vellgard::platform::net::curl {

// Connections one multi keeps open for reuse (libcurl's default is four
// times the transfers running at the moment a connection is given back, so
// a burst that ends leaves most of its connections to be closed).
inline constexpr long kMaxConnects = 256;
// Idle easy handles one multi keeps for later transfers.
inline constexpr std::size_t kMaxIdleHandles = 64;

// A transfer that a Multi drives.
class Driven {
 public:
  // The transfer has ended with `code`; it has already been removed from
  // the multi handle.
  virtual void on_done(CURLcode code) = 0;
  // The multi is going away (the worker stops): the transfer has been
  // removed from it and must not use it again.
  virtual void on_multi_closed() = 0;
  // The transfer called touch() from inside a libcurl callback; told once
  // that libcurl call has returned.
  virtual void on_progress() = 0;
  // False when the connection of a transfer that ended normally must not
  // carry another request (its reply's framing was in doubt): it is shut
  // down instead of kept idle.
  virtual bool connection_reusable() const { return true; }

 protected:
  ~Driven() = default;
};

class Multi : public std::enable_shared_from_this<Multi> {
 public:
  // Null when libcurl cannot make a multi handle. Pooled connections idle
  // for longer than `max_idle` are closed.
  static std::shared_ptr<Multi> create(boost::asio::io_context& context,
                                       std::optional<std::chrono::seconds> max_idle = std::nullopt);
  ~Multi();
  Multi(const Multi&) = delete;
  Multi& operator=(const Multi&) = delete;

  boost::asio::io_context& context() { return context_; }

  // An easy handle with this multi's socket functions set: a kept one,
  // with the options its last transfer left, or a new one (`fresh`), with
  // libcurl's defaults; null when libcurl cannot make one. Options set
  // later must not replace the socket functions.
  CURL* take_handle(bool& fresh);
  // Gives back a handle from take_handle() that is not being driven and
  // whose transfer ended normally: kept for a later transfer, or cleaned up
  // when enough are kept.
  void give_back(CURL* easy);

  // Starts driving `easy`; `owner` is told when it ends and must call
  // remove() before it goes away if it has not ended.
  CURLMcode add(CURL* easy, Driven* owner);
  // Stops driving `easy` now (a transfer still running is abandoned and its
  // connection closed, not reused). No-op for a handle it does not drive.
  void remove(CURL* easy);
  // Resumes a paused transfer (curl_easy_pause), then reports what ended.
  void unpause(CURL* easy);
  // From inside a libcurl callback of `owner`'s transfer: `owner` gets
  // on_progress() once the libcurl call has returned (after the transfers
  // that ended are told). An owner that goes before that calls forget().
  void touch(Driven* owner) { touched_.push_back(owner); }
  void forget(Driven* owner);
  // True while a libcurl call made by this Multi is running, i.e. while
  // libcurl callbacks may be on the stack.
  bool in_curl() const { return depth_ > 0; }

  // The open function that take_handle() sets (CURLOPT_OPENSOCKETFUNCTION
  // with this multi as its data); a transfer that sets its own calls it.
  curl_socket_t open_socket(curlsocktype purpose, curl_sockaddr* address) { return on_open(this, purpose, address); }

  // What the loop has done for libcurl so far (for tests and diagnostics).
  struct Counters {
    std::uint64_t descriptors_watched = 0;  // duplicates registered with the loop
    std::uint64_t timer_arms = 0;           // the steady timer set to a new deadline
    std::uint64_t handles_made = 0;         // easy handles made by curl_easy_init
  };
  const Counters& counters() const { return counters_; }
  // Descriptors registered with the loop now.
  std::size_t watched() const { return watches_.size(); }

 private:
  struct Watch;
  struct Scope;
  Multi(boost::asio::io_context& context, std::optional<std::chrono::seconds> max_idle);
  void watch_idle(curl_socket_t s);
  void end_idle(Watch& w);
  void close_idle(Watch& w);
  void arm_idle_expiry();
  void expire_idle();

  static int on_socket(CURL* easy, curl_socket_t s, int what, void* userp, void* socketp);
  static int on_timer(CURLM* multi, long timeout_ms, void* userp);
  static curl_socket_t on_open(void* clientp, curlsocktype purpose, curl_sockaddr* address);
  static int on_close(void* clientp, curl_socket_t s);
  void watch(curl_socket_t s, int what, Watch* known);
  void unwatch(curl_socket_t s);
  void reregister(Watch& w);
  void arm(const std::shared_ptr<Watch>& w);
  void on_ready(const std::shared_ptr<Watch>& w, int direction, const boost::system::error_code& ec);
  void schedule(long timeout_ms);
  void on_timeout();
  void action(curl_socket_t s, int events);
  void report();
  void collect();

  boost::asio::io_context& context_;
  CURLM* multi_ = nullptr;
  boost::asio::steady_timer timer_;
  bool timer_armed_ = false;
  std::uint64_t timer_generation_ = 0;
  bool timeout_posted_ = false;
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches_;
  std::unordered_map<CURL*, Driven*> driven_;
  std::vector<Driven*> touched_;  // null where an owner has gone
  bool reporting_ = false;
  std::vector<CURL*> idle_handles_;
  std::optional<std::chrono::seconds> max_idle_;
  Deadline idle_expiry_;
  Counters counters_;
  int depth_ = 0;
};

}  // namespace vellgard::platform::net::curl
