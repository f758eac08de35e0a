#include "platform/net/curl_multi.hpp"

#include <boost/asio/error.hpp>

#include <chrono>
#include <utility>

namespace vellgard::platform::net::curl {

namespace asio = boost::asio;

// One descriptor that libcurl asked to watch. Shared with the waits started
// on it, so that a wait completing after libcurl has dropped the descriptor
// finds it marked removed instead of freed.
struct Multi::Watch {
  Watch(asio::io_context& context, curl_socket_t s) : descriptor(context), fd(s) {}
  ~Watch() { release(); }

  // Stops watching without closing: the descriptor belongs to libcurl.
  void release() {
    removed = true;
    if (descriptor.is_open()) {
      boost::system::error_code ignored;
      descriptor.cancel(ignored);
      descriptor.release();
    }
  }

  asio::posix::stream_descriptor descriptor;
  curl_socket_t fd;
  int what = 0;  // CURL_POLL_IN / OUT / INOUT, as libcurl last asked
  bool reading = false;
  bool writing = false;
  bool removed = false;
};

// Marks a libcurl call in progress (see in_curl()).
struct Multi::Scope {
  explicit Scope(Multi& m) : multi(m) { ++multi.depth_; }
  ~Scope() { --multi.depth_; }
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
  Multi& multi;
};

Multi::Multi(asio::io_context& context) : context_(context), timer_(context) {}

std::shared_ptr<Multi> Multi::create(asio::io_context& context) {
  std::shared_ptr<Multi> multi(new Multi(context));
  multi->multi_ = curl_multi_init();
  if (multi->multi_ == nullptr) return nullptr;
  curl_multi_setopt(multi->multi_, CURLMOPT_SOCKETFUNCTION, &Multi::on_socket);
  curl_multi_setopt(multi->multi_, CURLMOPT_SOCKETDATA, multi.get());
  curl_multi_setopt(multi->multi_, CURLMOPT_TIMERFUNCTION, &Multi::on_timer);
  curl_multi_setopt(multi->multi_, CURLMOPT_TIMERDATA, multi.get());
  return multi;
}

Multi::~Multi() {
  if (multi_ == nullptr) return;
  timer_.cancel();
  auto driven = std::move(driven_);
  driven_.clear();
  for (auto& [easy, owner] : driven) {
    {
      Scope scope(*this);
      curl_multi_remove_handle(multi_, easy);
    }
    owner->on_multi_closed();
  }
  {
    Scope scope(*this);
    curl_multi_cleanup(multi_);
  }
  for (auto& [s, w] : watches_) w->release();
  watches_.clear();
}

CURLMcode Multi::add(CURL* easy, Driven* owner) {
  driven_[easy] = owner;
  CURLMcode rc;
  {
    Scope scope(*this);
    rc = curl_multi_add_handle(multi_, easy);
  }
  if (rc != CURLM_OK) driven_.erase(easy);
  return rc;
}

void Multi::remove(CURL* easy) {
  if (driven_.erase(easy) == 0) return;
  Scope scope(*this);
  curl_multi_remove_handle(multi_, easy);
}

void Multi::unpause(CURL* easy) {
  if (!driven_.contains(easy)) return;
  {
    Scope scope(*this);
    curl_easy_pause(easy, CURLPAUSE_CONT);
  }
  collect();
}

int Multi::on_socket(CURL*, curl_socket_t s, int what, void* userp, void* socketp) {
  auto* self = static_cast<Multi*>(userp);
  if (what == CURL_POLL_REMOVE) {
    if (auto it = self->watches_.find(s); it != self->watches_.end()) {
      it->second->release();
      self->watches_.erase(it);
    }
    return 0;
  }
  self->watch(s, what, static_cast<Watch*>(socketp));
  return 0;
}

void Multi::watch(curl_socket_t s, int what, Watch* known) {
  std::shared_ptr<Watch> w;
  auto it = watches_.find(s);
  if (it != watches_.end() && it->second.get() == known) {
    w = it->second;
  } else {
    // A descriptor libcurl has not assigned yet. An entry under the same
    // number is stale (libcurl closed that socket without telling us, and
    // the number was reused): drop it first.
    if (it != watches_.end()) {
      it->second->release();
      watches_.erase(it);
    }
    w = std::make_shared<Watch>(context_, s);
    boost::system::error_code ec;
    w->descriptor.assign(s, ec);
    if (ec) return;  // not pollable; libcurl's own time limits still apply
    watches_.emplace(s, w);
    curl_multi_assign(multi_, s, w.get());
  }
  w->what = what;
  arm(w);
}

void Multi::arm(const std::shared_ptr<Watch>& w) {
  if ((w->what & CURL_POLL_IN) && !w->reading) {
    w->reading = true;
    w->descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                             [weak = weak_from_this(), w](const boost::system::error_code& ec) {
                               w->reading = false;
                               if (auto self = weak.lock()) self->on_ready(w, CURL_CSELECT_IN, ec);
                             });
  }
  if ((w->what & CURL_POLL_OUT) && !w->writing) {
    w->writing = true;
    w->descriptor.async_wait(asio::posix::descriptor_base::wait_write,
                             [weak = weak_from_this(), w](const boost::system::error_code& ec) {
                               w->writing = false;
                               if (auto self = weak.lock()) self->on_ready(w, CURL_CSELECT_OUT, ec);
                             });
  }
}

void Multi::on_ready(const std::shared_ptr<Watch>& w, int direction, const boost::system::error_code& ec) {
  if (w->removed || ec == asio::error::operation_aborted) return;
  const int wanted = direction == CURL_CSELECT_IN ? CURL_POLL_IN : CURL_POLL_OUT;
  // libcurl stopped asking for this direction meanwhile (a paused transfer,
  // a request fully sent): the readiness is not reported, and not waited
  // for again until libcurl asks.
  if ((w->what & wanted) == 0) return;
  action(w->fd, direction | (ec ? CURL_CSELECT_ERR : 0));
  if (!ec && !w->removed) arm(w);
}

int Multi::on_timer(CURLM*, long timeout_ms, void* userp) {
  auto* self = static_cast<Multi*>(userp);
  if (timeout_ms < 0) {
    self->timer_.cancel();
    return 0;
  }
  self->timer_.expires_after(std::chrono::milliseconds(timeout_ms));
  self->timer_.async_wait([weak = self->weak_from_this()](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto s = weak.lock()) s->on_timeout();
  });
  return 0;
}

void Multi::on_timeout() { action(CURL_SOCKET_TIMEOUT, 0); }

void Multi::action(curl_socket_t s, int events) {
  int running = 0;
  {
    Scope scope(*this);
    curl_multi_socket_action(multi_, s, events, &running);
  }
  collect();
}

void Multi::collect() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    // The message is invalid once its handle is removed: copy it first.
    CURL* easy = msg->easy_handle;
    const CURLcode code = msg->data.result;
    Driven* owner = nullptr;
    if (auto it = driven_.find(easy); it != driven_.end()) {
      owner = it->second;
      driven_.erase(it);
    }
    {
      Scope scope(*this);
      curl_multi_remove_handle(multi_, easy);
    }
    if (owner != nullptr) owner->on_done(code);
  }
}

}  // namespace vellgard::platform::net::curl
