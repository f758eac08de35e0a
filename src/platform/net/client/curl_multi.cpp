#include "platform/net/client/curl_multi.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

namespace vellgard::platform::net::curl {

namespace asio = boost::asio;

// One socket of libcurl's that the loop watches, through a duplicate
// descriptor of its own. Shared with the waits started on it, so that a
// wait completing after the socket was dropped finds it marked removed
// instead of freed.
struct Multi::Watch {
  Watch(asio::io_context& context, curl_socket_t s) : descriptor(context), fd(s) {}
  ~Watch() { close(); }

  // Closes the duplicate (which also ends the waits on it); libcurl's own
  // descriptor is left to libcurl.
  void close() {
    removed = true;
    if (descriptor.is_open()) {
      boost::system::error_code ignored;
      descriptor.close(ignored);
    }
  }

  asio::posix::stream_descriptor descriptor;  // the duplicate, ours
  curl_socket_t fd;                           // libcurl's number
  int what = 0;  // CURL_POLL_IN / OUT / INOUT as libcurl last asked; 0 while pooled
  bool reading = false;
  bool writing = false;
  bool removed = false;
  // A wait for writing has been started on the duplicate: the loop's
  // registration of it then reports writability for good (every
  // acknowledgement of sent bytes wakes the loop) until it is made anew.
  bool out_registered = false;
  // Opened by on_open: a connection's socket, closed through on_close.
  bool connection = false;
  // libcurl has asked to read from it, which it does only once the socket
  // is connected (a connect attempt is only ever asked for writing).
  bool established = false;
  // In libcurl's pool after a transfer that ended normally, since
  // `idle_since`, with a wait for readability running while `idle_waiting`.
  bool idle = false;
  bool idle_waiting = false;
  // Shut down while idle: libcurl finds it dead and closes it.
  bool shut = false;
  std::chrono::steady_clock::time_point idle_since;
};

// Marks a libcurl call in progress (see in_curl()).
struct Multi::Scope {
  explicit Scope(Multi& m) : multi(m) { ++multi.depth_; }
  ~Scope() { --multi.depth_; }
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
  Multi& multi;
};

Multi::Multi(asio::io_context& context, std::optional<std::chrono::seconds> max_idle)
    : context_(context),
      timer_(context),
      max_idle_(max_idle),
      idle_expiry_([](void* owner) { static_cast<Multi*>(owner)->expire_idle(); }, this) {}

std::shared_ptr<Multi> Multi::create(asio::io_context& context, std::optional<std::chrono::seconds> max_idle) {
  std::shared_ptr<Multi> multi(new Multi(context, max_idle));
  multi->multi_ = curl_multi_init();
  if (multi->multi_ == nullptr) return nullptr;
  curl_multi_setopt(multi->multi_, CURLMOPT_SOCKETFUNCTION, &Multi::on_socket);
  curl_multi_setopt(multi->multi_, CURLMOPT_SOCKETDATA, multi.get());
  curl_multi_setopt(multi->multi_, CURLMOPT_TIMERFUNCTION, &Multi::on_timer);
  curl_multi_setopt(multi->multi_, CURLMOPT_TIMERDATA, multi.get());
  curl_multi_setopt(multi->multi_, CURLMOPT_MAXCONNECTS, kMaxConnects);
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
  for (CURL* easy : idle_handles_) curl_easy_cleanup(easy);
  idle_handles_.clear();
  {
    // Closes the pooled connections, through on_close.
    Scope scope(*this);
    curl_multi_cleanup(multi_);
  }
  for (auto& [s, w] : watches_) w->close();
  watches_.clear();
}

CURL* Multi::take_handle(bool& fresh) {
  if (!idle_handles_.empty()) {
    CURL* easy = idle_handles_.back();
    idle_handles_.pop_back();
    fresh = false;
    return easy;
  }
  CURL* easy = curl_easy_init();
  if (easy == nullptr) return nullptr;
  ++counters_.handles_made;
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &Multi::on_open);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, static_cast<void*>(this));
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &Multi::on_close);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, static_cast<void*>(this));
  fresh = true;
  return easy;
}

void Multi::give_back(CURL* easy) {
  if (idle_handles_.size() >= kMaxIdleHandles) {
    curl_easy_cleanup(easy);
    return;
  }
  idle_handles_.push_back(easy);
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
  report();
}

void Multi::forget(Driven* owner) {
  for (Driven*& d : touched_) {
    if (d == owner) d = nullptr;
  }
}

curl_socket_t Multi::on_open(void* clientp, curlsocktype purpose, curl_sockaddr* address) {
  auto* self = static_cast<Multi*>(clientp);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  curl_socket_t s = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (s == CURL_SOCKET_BAD) return s;
  // A watch under this number belongs to a socket libcurl closed without
  // on_close (see the header): its duplicate goes now.
  self->unwatch(s);
  // Watched from the start, so that a socket the loop cannot watch fails
  // its connect at once instead of waiting for a time limit.
  int own = ::fcntl(s, F_DUPFD_CLOEXEC, 0);
  std::shared_ptr<Watch> w;
  if (own >= 0) {
    w = std::make_shared<Watch>(self->context_, s);
    boost::system::error_code ec;
    w->descriptor.assign(own, ec);
    if (ec) {
      ::close(own);
      w.reset();
    }
  }
  if (!w) {
    ::close(s);
    return CURL_SOCKET_BAD;
  }
  w->connection = true;
  ++self->counters_.descriptors_watched;
  self->watches_.emplace(s, std::move(w));
  return s;
}

int Multi::on_close(void* clientp, curl_socket_t s) {
  static_cast<Multi*>(clientp)->unwatch(s);
  return ::close(s);
}

int Multi::on_socket(CURL*, curl_socket_t s, int what, void* userp, void* socketp) {
  auto* self = static_cast<Multi*>(userp);
  if (what == CURL_POLL_REMOVE) {
    auto it = self->watches_.find(s);
    if (it == self->watches_.end()) return 0;
    Watch& w = *it->second;
    if (w.connection && w.established) {
      // Back in libcurl's pool, or between two uses: stays registered, with
      // nothing asked of it, until the next transfer or on_close.
      w.what = 0;
      return 0;
    }
    // A connect attempt that failed (its socket may already be closed), or
    // a socket of libcurl's own (the resolver's): dropped.
    w.close();
    self->watches_.erase(it);
    return 0;
  }
  self->watch(s, what, static_cast<Watch*>(socketp));
  return 0;
}

void Multi::watch(curl_socket_t s, int what, Watch* known) {
  std::shared_ptr<Watch> w;
  if (auto it = watches_.find(s); it != watches_.end()) {
    w = it->second;
  } else {
    // A socket libcurl opened itself (not a connection's).
    int own = ::fcntl(s, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return;  // not watched; libcurl's own time limits still apply
    w = std::make_shared<Watch>(context_, s);
    boost::system::error_code ec;
    w->descriptor.assign(own, ec);
    if (ec) {
      ::close(own);
      return;
    }
    ++counters_.descriptors_watched;
    watches_.emplace(s, w);
  }
  if (known != w.get()) curl_multi_assign(multi_, s, w.get());
  if (w->idle) end_idle(*w);
  w->what = what;
  if (what & CURL_POLL_IN) w->established = true;
  // Done writing (the connect, or a request larger than the socket took at
  // once): registered anew without writability.
  if (!(what & CURL_POLL_OUT) && w->out_registered && !w->writing && !w->reading) reregister(*w);
  arm(w);
}

void Multi::reregister(Watch& w) {
  int own = ::fcntl(w.fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return;  // the registration stays as it is
  boost::system::error_code ec;
  w.descriptor.close(ec);
  w.descriptor.assign(own, ec);
  if (ec) ::close(own);  // waits on it then fail, and libcurl is told of the error
  w.out_registered = false;
}

void Multi::unwatch(curl_socket_t s) {
  auto it = watches_.find(s);
  if (it == watches_.end()) return;
  it->second->close();
  watches_.erase(it);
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
    w->out_registered = true;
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
  // a request fully sent, a connection back in the pool): the readiness is
  // not reported, and not waited for again until libcurl asks.
  if ((w->what & wanted) == 0) return;
  action(w->fd, direction | (ec ? CURL_CSELECT_ERR : 0));
  if (!ec && !w->removed) arm(w);
}

int Multi::on_timer(CURLM*, long timeout_ms, void* userp) {
  static_cast<Multi*>(userp)->schedule(timeout_ms);
  return 0;
}

void Multi::schedule(long timeout_ms) {
  // No timeout: a timer still armed fires, and libcurl finds nothing due.
  if (timeout_ms < 0) return;
  if (timeout_ms == 0) {
    if (!timeout_posted_) {
      timeout_posted_ = true;
      asio::post(context_, [weak = weak_from_this()] {
        if (auto self = weak.lock()) {
          self->timeout_posted_ = false;
          self->on_timeout();
        }
      });
    }
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  if (timer_armed_ && timer_.expiry() <= deadline) return;
  timer_armed_ = true;
  const std::uint64_t generation = ++timer_generation_;
  ++counters_.timer_arms;
  timer_.expires_at(deadline);
  timer_.async_wait([weak = weak_from_this(), generation](const boost::system::error_code& ec) {
    if (ec) return;
    auto self = weak.lock();
    if (!self) return;
    if (self->timer_generation_ == generation) self->timer_armed_ = false;
    self->on_timeout();
    // libcurl reports its next timeout again when run for one, also an
    // unchanged one (some versions do not): asked for here all the same
    // when nothing is armed, so that a later deadline is never lost.
    if (!self->timer_armed_ && !self->timeout_posted_) {
      long next = -1;
      curl_multi_timeout(self->multi_, &next);
      self->schedule(next);
    }
  });
}

void Multi::on_timeout() { action(CURL_SOCKET_TIMEOUT, 0); }

void Multi::action(curl_socket_t s, int events) {
  int running = 0;
  {
    Scope scope(*this);
    curl_multi_socket_action(multi_, s, events, &running);
  }
  report();
}

// After a libcurl call: the transfers that ended, then those that changed.
// Owners run what they do next from here; one that makes this multi call
// libcurl again has what that call saw told by the loop below, not by a
// nested report.
void Multi::report() {
  collect();
  if (reporting_) return;
  reporting_ = true;
  for (std::size_t i = 0; i < touched_.size(); ++i) {
    Driven* owner = std::exchange(touched_[i], nullptr);
    if (owner != nullptr) owner->on_progress();
  }
  touched_.clear();
  reporting_ = false;
}

void Multi::collect() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    // The message is invalid once its handle is removed: copy it first.
    CURL* easy = msg->easy_handle;
    const CURLcode code = msg->data.result;
    // The connection a transfer that ended normally left in the pool (bad
    // when libcurl closed it), read while the handle still belongs here.
    curl_socket_t kept = CURL_SOCKET_BAD;
    if (code == CURLE_OK) curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &kept);
    Driven* owner = nullptr;
    if (auto it = driven_.find(easy); it != driven_.end()) {
      owner = it->second;
      driven_.erase(it);
    }
    {
      Scope scope(*this);
      curl_multi_remove_handle(multi_, easy);
    }
    if (kept != CURL_SOCKET_BAD) {
      if (owner == nullptr || owner->connection_reusable()) {
        watch_idle(kept);
      } else if (auto it = watches_.find(kept); it != watches_.end()) {
        close_idle(*it->second);
      }
    }
    if (owner != nullptr) owner->on_done(code);
  }
}

void Multi::watch_idle(curl_socket_t s) {
  auto it = watches_.find(s);
  if (it == watches_.end()) return;
  std::shared_ptr<Watch> w = it->second;
  // Taken up again by another transfer already, or not a connection of ours.
  if (!w->connection || !w->established || w->what != 0 || w->shut) return;
  w->idle = true;
  w->idle_since = std::chrono::steady_clock::now();
  // What arrived before the wait starts raises no new readiness event: the
  // socket is asked once (bytes beyond the reply, a close already there).
  char byte;
  const ssize_t n = ::recv(w->descriptor.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
    close_idle(*w);
    return;
  }
  if (!idle_expiry_.pending()) arm_idle_expiry();
  if (w->idle_waiting) return;
  w->idle_waiting = true;
  w->descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                           [weak = weak_from_this(), w](const boost::system::error_code& ec) {
                             w->idle_waiting = false;
                             if (ec || w->removed || !w->idle) return;
                             if (auto self = weak.lock()) self->close_idle(*w);
                           });
}

// A wait still running is left to end at the next readiness event, which
// then finds the connection in use (cancelling it would end libcurl's own
// waits on the descriptor too).
void Multi::end_idle(Watch& w) { w.idle = false; }

void Multi::close_idle(Watch& w) {
  end_idle(w);
  w.shut = true;
  // Whatever the service sent is dropped, so that libcurl's check before a
  // reuse reads the end of the input; a service that keeps sending is not
  // read for long.
  const int fd = w.descriptor.native_handle();
  char scratch[4096];
  for (int i = 0; i < 16 && ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT) > 0; ++i) {
  }
  ::shutdown(fd, SHUT_RDWR);
}

void Multi::arm_idle_expiry() {
  if (!max_idle_) return;
  auto oldest = std::chrono::steady_clock::time_point::max();
  for (const auto& [s, w] : watches_) {
    if (w->idle) oldest = std::min(oldest, w->idle_since);
  }
  if (oldest == std::chrono::steady_clock::time_point::max()) return;
  idle_expiry_.set(saturating_deadline(oldest, *max_idle_));
}

void Multi::expire_idle() {
  const auto limit = std::chrono::steady_clock::now() - *max_idle_;
  for (auto& [s, w] : watches_) {
    if (w->idle && w->idle_since <= limit) close_idle(*w);
  }
  arm_idle_expiry();
}

}  // namespace vellgard::platform::net::curl
