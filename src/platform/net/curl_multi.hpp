#pragma once
// One libcurl multi handle driven by one worker's event loop: libcurl's
// socket callback starts readiness waits on the descriptors it reports and
// its timer callback sets one steady timer; each wait or timer that fires
// hands the event back to curl_multi_socket_action, and finished transfers
// are reported to their owners.
//
// libcurl owns every socket. Each descriptor is wrapped in a non-owning
// stream_descriptor that is released (never closed) when libcurl says it is
// done with it, so a descriptor libcurl closes and reuses is never closed a
// second time by the loop.
//
// Nothing here calls back into libcurl from inside a libcurl callback, and
// owners are told of events only from the loop (never from inside
// curl_multi_socket_action), so they may add, remove or pause transfers
// in what they do next.
#include <curl/curl.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <memory>
#include <unordered_map>

namespace vellgard::platform::net::curl {

// A transfer that a Multi drives.
class Driven {
 public:
  // The transfer has ended with `code`; it has already been removed from
  // the multi handle.
  virtual void on_done(CURLcode code) = 0;
  // The multi is going away (the worker stops): the transfer has been
  // removed from it and must not use it again.
  virtual void on_multi_closed() = 0;

 protected:
  ~Driven() = default;
};

class Multi : public std::enable_shared_from_this<Multi> {
 public:
  // Null when libcurl cannot make a multi handle.
  static std::shared_ptr<Multi> create(boost::asio::io_context& context);
  ~Multi();
  Multi(const Multi&) = delete;
  Multi& operator=(const Multi&) = delete;

  boost::asio::io_context& context() { return context_; }

  // Starts driving `easy`; `owner` is told when it ends and must call
  // remove() before it goes away if it has not ended.
  CURLMcode add(CURL* easy, Driven* owner);
  // Stops driving `easy` now (a transfer still running is abandoned and its
  // connection closed, not reused). No-op for a handle it does not drive.
  void remove(CURL* easy);
  // Resumes a paused transfer (curl_easy_pause), then reports what ended.
  void unpause(CURL* easy);
  // True while a libcurl call made by this Multi is running, i.e. while
  // libcurl callbacks may be on the stack.
  bool in_curl() const { return depth_ > 0; }

 private:
  struct Watch;
  struct Scope;
  explicit Multi(boost::asio::io_context& context);

  static int on_socket(CURL* easy, curl_socket_t s, int what, void* userp, void* socketp);
  static int on_timer(CURLM* multi, long timeout_ms, void* userp);
  void watch(curl_socket_t s, int what, Watch* known);
  void arm(const std::shared_ptr<Watch>& w);
  void on_ready(const std::shared_ptr<Watch>& w, int direction, const boost::system::error_code& ec);
  void on_timeout();
  void action(curl_socket_t s, int events);
  void collect();

  boost::asio::io_context& context_;
  CURLM* multi_ = nullptr;
  boost::asio::steady_timer timer_;
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches_;
  std::unordered_map<CURL*, Driven*> driven_;
  int depth_ = 0;
};

}  // namespace vellgard::platform::net::curl
