#include "platform/net/client/client.hpp"

#include <curl/curl.h>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/net/client/client_transfer.hpp"
#include "platform/net/client/curl_error.hpp"
#include "platform/net/client/curl_multi.hpp"
#include "platform/net/client/plain_http.hpp"
#include "platform/net/runtime.hpp"
#include "platform/text/ascii.hpp"

namespace vellgard::platform::net {

namespace asio = boost::asio;

namespace {

// Checked URLs one client keeps per worker (all are dropped when full).
constexpr std::size_t kMaxCheckedUrls = 32;

// Loopback is never reached through a proxy: the local model server listens
// there. libcurl understands CIDR ranges in this list since 7.86.
constexpr std::string_view kLoopback = "localhost,127.0.0.0/8,::1";

// curl_global_init is not thread-safe and must run once per process; its
// outcome is kept for every later client.
CURLcode global_init() {
  static std::once_flag once;
  static CURLcode code = CURLE_OK;
  std::call_once(once, [] { code = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return code;
}

// What CURLOPT_NOPROXY gets: setting it replaces the environment's list, so
// that list is read here (in libcurl's order: no_proxy, then NO_PROXY) and
// loopback is added to it.
std::string no_proxy_list() {
  const char* env = std::getenv("no_proxy");
  if (env == nullptr || *env == '\0') env = std::getenv("NO_PROXY");
  std::string list = env != nullptr ? env : "";
  // libcurl 7.88 honours "*" only as the whole list.
  if (list == "*") return list;
  if (!list.empty()) list += ',';
  list += kLoopback;
  return list;
}

// Whether libcurl would send http:// URLs through a proxy: it reads only
// the lower-case http_proxy for them, then all_proxy in either case.
bool http_proxy_set() {
  for (const char* name : {"http_proxy", "all_proxy", "ALL_PROXY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7f) return false;
    if (std::string_view("\"(),/:;<=>?@[\\]{}").find(static_cast<char>(c)) != std::string_view::npos) return false;
  }
  return true;
}

bool is_field_value(std::string_view s) {
  for (unsigned char c : s) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

// "HTTP/1.1 200 OK" -> 200; 0 when there is no three-digit code.
std::uint16_t parse_status(std::string_view line) {
  auto space = line.find(' ');
  if (space == std::string_view::npos || line.size() < space + 4) return 0;
  std::uint16_t code = 0;
  for (std::size_t i = space + 1; i < space + 4; ++i) {
    if (line[i] < '0' || line[i] > '9') return 0;
    code = static_cast<std::uint16_t>(code * 10 + (line[i] - '0'));
  }
  return code;
}

bool has_header(const Headers& headers, std::string_view name) { return headers.get(name).has_value(); }

// Where the built-in engine sends a normalised http:// URL whose host is an
// IP address; nullopt for any other URL (https, a host name, credentials),
// which libcurl serves.
std::optional<plain::Target> direct_target(std::string_view normalised_url) {
  auto parts = curl::url_parts(std::string(normalised_url));
  // Credentials in the URL are libcurl's to send.
  if (!parts || parts->scheme != "http" || parts->has_user) return std::nullopt;
  std::string_view bare = parts->host;
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  if (bare.find('%') != std::string_view::npos) return std::nullopt;  // a zone: libcurl's business
  boost::system::error_code ec;
  const asio::ip::address address = asio::ip::make_address(std::string(bare), ec);
  if (ec) return std::nullopt;
  unsigned port = 80;
  if (!parts->port.empty()) {
    const char* first = parts->port.data();
    const char* last = first + parts->port.size();
    auto [end, err] = std::from_chars(first, last, port);
    if (err != std::errc() || end != last || port == 0 || port > 65535) return std::nullopt;
  }
  plain::Target target;
  target.endpoint = asio::ip::tcp::endpoint(address, static_cast<unsigned short>(port));
  target.host_header = port == 80 ? parts->host : fmt::format("{}:{}", parts->host, port);
  target.path_and_query = parts->query ? fmt::format("{}?{}", parts->path, *parts->query) : parts->path;
  return target;
}

}  // namespace

// One request and its reply through libcurl. libcurl's callbacks and the
// multi know it by raw pointer only while it is attached, and its destructor
// detaches it. A change seen inside a libcurl callback is reported by the
// multi once its libcurl call has returned (on_progress).
struct CurlTransfer final : ClientBody::Transfer, curl::Driven {
  CurlTransfer(const std::shared_ptr<curl::Multi>& multi, std::string url)
      : Transfer(multi->context()), multi_(multi.get()), owner_(multi), url_(std::move(url)) {
    head_headers_.entries.reserve(8);
  }

  ~CurlTransfer() override {
    if (touched_ && multi_ != nullptr) multi_->forget(this);
    if (attached_ && multi_ != nullptr) multi_->remove(easy_);
    if (easy_ != nullptr) {
      // A handle whose transfer ended normally is kept for the next one
      // (its options for this client stay set; what pointed here is
      // cleared). Any other is cleaned up: so is every handle of a transfer
      // that outlived its multi (the worker stopped while its body was
      // still held).
      auto multi = owner_.lock();
      if (multi && reusable_ && finished_ && !aborted_ && !ever_paused_ && result_ == CURLE_OK) {
        curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, nullptr);
        curl_easy_setopt(easy_, CURLOPT_PRIVATE, nullptr);
        curl_easy_setopt(easy_, CURLOPT_HEADERDATA, nullptr);
        curl_easy_setopt(easy_, CURLOPT_WRITEDATA, nullptr);
        curl_easy_setopt(easy_, CURLOPT_PREREQDATA, nullptr);
        curl_easy_setopt(easy_, CURLOPT_OPENSOCKETDATA, static_cast<void*>(multi.get()));
        curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, nullptr);
        curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, nullptr);  // the next transfer sets its method again
        multi->give_back(easy_);
      } else {
        curl_easy_cleanup(easy_);
      }
    }
  }

  // Sets up the easy handle; a failure is a Builder error for the URL.
  Result<void, HttpError> configure(ClientRequest& request, const HttpClientSettings& settings,
                                    const std::string& no_proxy) {
    bool fresh = false;
    easy_ = multi_->take_handle(fresh);
    if (easy_ == nullptr) return unexpected(builder_error(url_, curl_easy_strerror(CURLE_FAILED_INIT)));
    CURLcode rc = CURLE_OK;
    auto set = [&](CURLoption option, auto value) {
      if (rc == CURLE_OK) rc = curl_easy_setopt(easy_, option, value);
    };
    if (fresh) {
      // What every transfer of this client shares, set once per handle
      // (the handles of a multi serve one client only).
      set(CURLOPT_NOSIGNAL, 1L);
      set(CURLOPT_PROTOCOLS_STR, "http,https");
      set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
      set(CURLOPT_FOLLOWLOCATION, 0L);
      set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
      set(CURLOPT_NOPROXY, no_proxy.c_str());
      set(CURLOPT_HEADERFUNCTION, &CurlTransfer::on_header);
      set(CURLOPT_WRITEFUNCTION, &CurlTransfer::on_write);
      set(CURLOPT_PREREQFUNCTION, &CurlTransfer::on_prereq);
      if (settings.total_timeout) set(CURLOPT_TIMEOUT_MS, static_cast<long>(settings.total_timeout->count()));
      if (settings.connect_timeout) {
        set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout->count()));
      }
      if (settings.tcp_keepalive) {
        const long seconds = static_cast<long>(settings.tcp_keepalive->count());
        set(CURLOPT_TCP_KEEPALIVE, 1L);
        set(CURLOPT_TCP_KEEPIDLE, seconds);
        set(CURLOPT_TCP_KEEPINTVL, seconds);
      }
      if (settings.pool_idle_timeout) {
        set(CURLOPT_MAXAGE_CONN, static_cast<long>(settings.pool_idle_timeout->count()));
      }
    }
    // This transfer's own, every option an earlier transfer on the handle
    // may have set included.
    set(CURLOPT_URL, url_.c_str());
    set(CURLOPT_ERRORBUFFER, errbuf_);
    set(CURLOPT_PRIVATE, static_cast<void*>(this));
    set(CURLOPT_HEADERDATA, static_cast<void*>(this));
    set(CURLOPT_WRITEDATA, static_cast<void*>(this));
    set(CURLOPT_PREREQDATA, static_cast<void*>(this));
    set(CURLOPT_OPENSOCKETFUNCTION, &CurlTransfer::on_open_socket);
    set(CURLOPT_OPENSOCKETDATA, static_cast<void*>(this));

    // The body is sent from this object (POSTFIELDS does not copy it), with
    // its exact size, whatever bytes it holds. HTTPGET puts the method back
    // to a plain GET (POSTFIELDS, even a null one, makes it a POST).
    request_body_ = std::move(request.body);
    const std::string& method = request.method;
    const bool with_body = !request_body_.empty() || method == "POST" || method == "PUT" || method == "PATCH";
    if (with_body) {
      set(CURLOPT_HTTPGET, 1L);
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_body_.size()));
      set(CURLOPT_POSTFIELDS, request_body_.data());
    } else {
      set(CURLOPT_POSTFIELDS, static_cast<const char*>(nullptr));
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
      set(CURLOPT_HTTPGET, 1L);
    }
    if (method == "HEAD") set(CURLOPT_NOBODY, 1L);
    const bool custom = method != "HEAD" && method != "GET" && method != "POST";
    set(CURLOPT_CUSTOMREQUEST, custom ? method.c_str() : nullptr);

    // The caller's headers as given; libcurl's own defaults that the caller
    // did not ask for are removed ("Name:" removes, "Name;" sends an empty
    // value): its form content type for POSTFIELDS, "Expect: 100-continue"
    // for large bodies (a service that ignores it costs a second), and
    // "Accept: */*". The list is built in this object's memory (libcurl
    // only reads it during the transfer).
    std::size_t size = 48;
    for (const auto& [name, value] : request.headers.entries) size += name.size() + value.size() + 3;
    header_text_.reserve(size);
    for (const auto& [name, value] : request.headers.entries) {
      header_text_.append(name);
      if (value.empty()) {
        header_text_.push_back(';');
      } else {
        header_text_.append(": ").append(value);
      }
      header_text_.push_back('\0');
    }
    if (with_body && !has_header(request.headers, "content-type")) header_text_.append("Content-Type:", 14);
    if (!has_header(request.headers, "expect")) header_text_.append("Expect:", 8);
    if (!has_header(request.headers, "accept")) header_text_.append("Accept:", 8);
    header_nodes_.resize(static_cast<std::size_t>(std::count(header_text_.begin(), header_text_.end(), '\0')));
    char* line = header_text_.data();
    for (std::size_t i = 0; i < header_nodes_.size(); ++i) {
      header_nodes_[i].data = line;
      header_nodes_[i].next = i + 1 < header_nodes_.size() ? &header_nodes_[i + 1] : nullptr;
      line += std::strlen(line) + 1;
    }
    set(CURLOPT_HTTPHEADER, header_nodes_.empty() ? nullptr : header_nodes_.data());
    if (rc != CURLE_OK) {
      reusable_ = false;
      return unexpected(builder_error(url_, curl_easy_strerror(rc)));
    }
    return {};
  }

  CURLMcode start() {
    attached_ = true;
    CURLMcode rc = multi_->add(easy_, this);
    if (rc != CURLM_OK) attached_ = false;
    return rc;
  }

  // The error that ended the body, if it did not end normally.
  std::optional<HttpError> body_failure() const override {
    if (aborted_) return cancelled_error();
    if (result_ != CURLE_OK) return body_error(failure_);
    return std::nullopt;
  }

  HttpError send_failure() const override {
    if (result_ != CURLE_OK) return send_error(failure_, url_);
    return nothing_returned(url_);
  }

  // curl::Driven
  void on_done(CURLcode code) override {
    attached_ = false;
    finished_ = true;
    result_ = code;
    if (code != CURLE_OK) {
      long os_errno = 0;
      curl_easy_getinfo(easy_, CURLINFO_OS_ERRNO, &os_errno);
      // Sent request bytes prove the connection stood (also a reused one,
      // whose connect time may read 0); otherwise the TCP connect time, and
      // for TLS the handshake's, tell whether it was still being set up.
      long sent = 0;
      curl_off_t connect_time = 0, tls_time = 0;
      curl_easy_getinfo(easy_, CURLINFO_REQUEST_SIZE, &sent);
      curl_easy_getinfo(easy_, CURLINFO_CONNECT_TIME_T, &connect_time);
      curl_easy_getinfo(easy_, CURLINFO_APPCONNECT_TIME_T, &tls_time);
      const bool tls = url_.starts_with("https:");
      const bool connected = sent > 0 || (connect_time > 0 && (!tls || tls_time > 0));
      failure_ = curl::failure_of(code, errbuf_, static_cast<int>(os_errno), connected);
      if (refused_resend_) {
        // libcurl would have sent the request again on a new connection
        // because the reused one gave no reply: it fails as that reply.
        failure_ = TransferFailure{TransferFailure::Cause::Other, std::string(kEmptyReply), 0, true};
      } else if (!malformed_.empty()) {
        failure_.cause = TransferFailure::Cause::Other;
        failure_.detail = malformed_;
        failure_.os_errno = 0;
      }
    }
    notify();
  }

  void on_progress() override {
    touched_ = false;
    notify();
  }

  // A reply with both Content-Length and chunked Transfer-Encoding is read
  // by its chunks (libcurl's way); its connection is not reused, since the
  // service and whatever stands between may disagree on where it ends.
  bool connection_reusable() const override { return !(had_length_ && had_chunked_); }

  void on_multi_closed() override {
    attached_ = false;
    multi_ = nullptr;
    if (!finished_) {
      finished_ = true;
      aborted_ = true;
    }
    notify(asio::error::operation_aborted);
  }

  // libcurl makes a second attempt on a new connection when a reused one
  // gave no reply. The request may have reached the service by then, so a
  // second attempt goes ahead only when not one byte of the first was
  // written: it is stopped before its connection is opened, or, when it
  // takes another pooled connection, before the request is sent
  // (on_prereq runs before each attempt's sending).
  bool resend_refused() {
    if (attempts_ == 0) return false;
    long written = 0;
    curl_easy_getinfo(easy_, CURLINFO_REQUEST_SIZE, &written);
    if (written == 0) return false;
    refused_resend_ = true;
    return true;
  }

  static int on_prereq(void* clientp, char*, char*, int, int) {
    auto* t = static_cast<CurlTransfer*>(clientp);
    if (t->resend_refused()) return CURL_PREREQFUNC_ABORT;
    ++t->attempts_;
    return CURL_PREREQFUNC_OK;
  }

  static curl_socket_t on_open_socket(void* clientp, curlsocktype purpose, curl_sockaddr* address) {
    auto* t = static_cast<CurlTransfer*>(clientp);
    if (t->resend_refused() || t->multi_ == nullptr) return CURL_SOCKET_BAD;
    return t->multi_->open_socket(purpose, address);
  }

  // A reply head libcurl would pass on but that is not one: the transfer
  // fails as a malformed reply (0 stops it).
  std::size_t malformed(std::string_view why) {
    malformed_ = why;
    return 0;
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* userp) {
    auto* t = static_cast<CurlTransfer*>(userp);
    const std::size_t length = size * count;
    std::string_view line(data, length);
    if (line.ends_with('\n')) line.remove_suffix(1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // A field value may not hold CR, LF, NUL or another control byte but
    // tab (a service that sends one would have the proxy pass on a header it
    // never named); refused as the built-in engine's parser does.
    for (const char c : line) {
      const auto b = static_cast<unsigned char>(c);
      if (b == '\r') return t->malformed(kBadLineEnding);
      if ((b < 0x20 && b != '\t') || b == 0x7f) return t->malformed(kBadValue);
    }
    if (t->head_done_) return length;  // trailers
    if (line.starts_with("HTTP/")) {
      // A new head: after an informational (1xx) one, the next replaces it.
      t->status_ = parse_status(line);
      if (t->status_ < 100) return t->malformed(kBadStatus);
      t->head_headers_.entries.clear();
      t->had_length_ = t->had_chunked_ = false;
    } else if (line.empty()) {
      if (t->status_ >= 200) {
        t->head_done_ = true;
        t->touch();
      }
    } else if ((line.front() == ' ' || line.front() == '\t') && !t->head_headers_.entries.empty()) {
      std::string& value = t->head_headers_.entries.back().second;
      value += ' ';
      value += trim(line);
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      t->head_headers_.add(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
      const auto& [name, value] = t->head_headers_.entries.back();
      if (name == "content-length") t->had_length_ = true;
      if (name == "transfer-encoding" && text::ascii_lowered(value).find("chunked") != std::string::npos) {
        t->had_chunked_ = true;
      }
    }
    return length;
  }

  static std::size_t on_write(char* data, std::size_t size, std::size_t count, void* userp) {
    auto* t = static_cast<CurlTransfer*>(userp);
    const std::size_t length = size * count;
    if (!t->unbounded_ && t->buffer_.size() >= kPauseAt) {
      // libcurl keeps this piece and hands it over again once unpaused.
      t->paused_ = true;
      t->ever_paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    t->buffer_.append(data, length);
    t->touch();
    return length;
  }

 private:
  // abort(): removed from the multi while it runs, so that its connection
  // is closed, not reused. libcurl forbids removing a handle from inside
  // its callbacks: an abort while one is on the stack has the removal
  // posted.
  void stop() override {
    if (!attached_ || multi_ == nullptr) return;
    if (multi_->in_curl()) {
      asio::post(context_, [weak = weak_from_this()] {
        auto t = std::static_pointer_cast<CurlTransfer>(weak.lock());
        if (t) t->stop();
      });
      return;
    }
    multi_->remove(easy_);
    attached_ = false;
  }

  void on_taken() override { request_unpause(); }

  // Inside a libcurl callback: the waiter is told once the call has
  // returned (on_progress).
  void touch() {
    if (touched_ || multi_ == nullptr) return;
    touched_ = true;
    multi_->touch(this);
  }

  // curl_easy_pause is never called from inside a libcurl callback: posted.
  void request_unpause() {
    if (!paused_ || unpause_posted_ || !attached_) return;
    unpause_posted_ = true;
    asio::post(context_, [weak = weak_from_this()] {
      auto t = std::static_pointer_cast<CurlTransfer>(weak.lock());
      if (!t) return;
      t->unpause_posted_ = false;
      if (!t->paused_ || !t->attached_ || t->multi_ == nullptr) return;
      t->paused_ = false;
      t->multi_->unpause(t->easy_);
    });
  }

  curl::Multi* multi_;  // null once the multi has gone
  std::weak_ptr<curl::Multi> owner_;
  std::string url_;
  CURL* easy_ = nullptr;
  bool reusable_ = true;  // its options for this client are all set
  std::string header_text_;  // the request's header lines, each ended by a NUL
  std::vector<curl_slist> header_nodes_;
  std::string request_body_;
  char errbuf_[CURL_ERROR_SIZE] = {};
  bool attached_ = false;

  bool touched_ = false;  // waiting in the multi's list for on_progress
  bool paused_ = false;
  bool ever_paused_ = false;
  bool unpause_posted_ = false;

  CURLcode result_ = CURLE_OK;
  TransferFailure failure_;
  int attempts_ = 0;             // calls of on_prereq
  bool refused_resend_ = false;  // on_prereq stopped a second attempt
  std::string malformed_;        // why on_header stopped the transfer
  bool had_length_ = false;      // the final head's framing fields
  bool had_chunked_ = false;

};

ClientBody::ClientBody(std::shared_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}

ClientBody::ClientBody(ClientBody&&) noexcept = default;

ClientBody& ClientBody::operator=(ClientBody&& other) noexcept {
  if (this != &other) {
    if (transfer_) transfer_->abort();
    transfer_ = std::move(other.transfer_);
  }
  return *this;
}

ClientBody::~ClientBody() {
  if (transfer_) transfer_->abort();
}

asio::awaitable<Result<std::string, HttpError>> ClientBody::read_all(std::size_t limit) {
  // The transfer is held here: `this` may go while the read waits.
  std::shared_ptr<Transfer> t = transfer_;
  std::string out;
  if (!t) co_return out;
  t->unbound();
  for (;;) {
    if (out.empty()) {
      out = t->take();
    } else {
      out += t->take();
    }
    // Checked at every piece: what arrives between two is one read.
    if (out.size() > limit) {
      t->abort();
      co_return unexpected(body_too_large_error(limit));
    }
    if (t->finished_) break;
    co_await t->wait();
  }
  if (auto failure = t->body_failure()) co_return unexpected(std::move(*failure));
  co_return out;
}

bool ClientBody::ready() const { return !transfer_ || transfer_->has_buffered() || transfer_->finished_; }

asio::awaitable<Result<std::optional<std::string>, HttpError>> ClientBody::next_chunk() {
  std::shared_ptr<Transfer> t = transfer_;
  if (!t) co_return std::optional<std::string>();
  for (;;) {
    // Bytes that arrived before a failure are handed over first.
    if (t->has_buffered()) {
      std::optional<std::string> piece(t->take());
      co_return piece;
    }
    if (t->finished_) {
      if (auto failure = t->body_failure()) co_return unexpected(std::move(*failure));
      co_return std::optional<std::string>();
    }
    co_await t->wait();
  }
}

namespace {

// A limit whose deadline the steady clock cannot represent (a configured
// time-out of billions of seconds) is no limit, so that no deadline sum can
// overflow.
void drop_unrepresentable(std::optional<std::chrono::milliseconds>& limit) {
  using Clock = std::chrono::steady_clock;
  // Half the clock's range from now: room for any sum of a deadline with
  // the time the process may run.
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - Clock::now()) / 2;
  if (limit && *limit > room) limit.reset();
}

HttpClientSettings representable(HttpClientSettings settings) {
  drop_unrepresentable(settings.total_timeout);
  drop_unrepresentable(settings.connect_timeout);
  return settings;
}

}  // namespace

HttpClient::HttpClient(HttpClientSettings settings)
    : settings_(representable(std::move(settings))),
      key_(Runtime::new_key()),
      no_proxy_(no_proxy_list()),
      http_proxy_set_(http_proxy_set()) {}

HttpClient::~HttpClient() = default;

Result<std::shared_ptr<HttpClient>, HttpError> HttpClient::create(HttpClientSettings settings) {
  CURLcode code = global_init();
  if (code != CURLE_OK) return unexpected(builder_error(std::nullopt, curl_easy_strerror(code)));
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(settings)));
}

// What one client keeps on one worker: its multi handle (with it libcurl's
// connection pool and the idle easy handles), the built-in client's pool,
// and the URLs it has checked, so that a URL sent again is not parsed again.
struct HttpClient::OnWorker {
  struct Checked {
    std::string url;  // normalised
    std::optional<plain::Target> direct;  // set when the built-in client serves it
  };
  std::shared_ptr<curl::Multi> multi;
  std::shared_ptr<plain::Pool> pool;
  std::unordered_map<std::string, Checked> checked_urls;  // as given
};

Result<std::shared_ptr<ClientBody::Transfer>, HttpError> HttpClient::prepare(ClientRequest& request) const {
  Worker* worker = Runtime::current();
  if (worker == nullptr) {
    return unexpected(builder_error(std::nullopt, "the HTTP client is used outside a runtime worker thread"));
  }
  OnWorker* kept = worker->find_slot<OnWorker>(key_);
  const OnWorker::Checked* known = nullptr;
  if (kept != nullptr) {
    if (auto it = kept->checked_urls.find(request.url); it != kept->checked_urls.end()) known = &it->second;
  }
  OnWorker::Checked checked;
  if (known == nullptr) {
    auto url = curl::check_url(request.url);
    if (!url) return unexpected(std::move(url.error()));
    checked.url = std::move(*url);
    checked.direct = direct_target(checked.url);
    known = &checked;
  }
  const std::string& url = known->url;
  if (!is_token(request.method)) return unexpected(builder_error(url, "invalid HTTP method"));
  for (const auto& [name, value] : request.headers.entries) {
    if (!is_token(name)) return unexpected(builder_error(url, "invalid HTTP header name"));
    if (!is_field_value(value)) return unexpected(builder_error(url, "invalid HTTP header value"));
  }
  if (settings_.total_timeout && settings_.total_timeout->count() <= 0) {
    return unexpected(zero_limit_error(url, false));
  }
  if (settings_.connect_timeout && settings_.connect_timeout->count() <= 0) {
    return unexpected(zero_limit_error(url, true));
  }
  if (worker->stopping()) {
    HttpError error;
    error.url = url;
    error.causes.emplace_back("the runtime is stopping");
    return unexpected(std::move(error));
  }

  if (kept == nullptr) {
    auto multi = curl::Multi::create(worker->context(), settings_.pool_idle_timeout);
    if (!multi) return unexpected(builder_error(url, curl_easy_strerror(CURLE_OUT_OF_MEMORY)));
    kept = &worker->slot<OnWorker>(key_, [&] {
      auto made = std::make_shared<OnWorker>();
      made->multi = std::move(multi);
      made->pool = std::make_shared<plain::Pool>(worker->context(), settings_.pool_idle_timeout);
      return made;
    });
  }
  if (known == &checked) {
    if (kept->checked_urls.size() >= kMaxCheckedUrls) kept->checked_urls.clear();
    known = &kept->checked_urls.emplace(request.url, std::move(checked)).first->second;
  }

  // Loopback never goes through a proxy; other addresses only when the
  // environment names none.
  const auto& direct = known->direct;
  if (settings_.builtin_plain_http && direct && (!http_proxy_set_ || direct->endpoint.address().is_loopback())) {
    return plain::start(kept->pool, *direct, request, settings_, known->url);
  }

  auto transfer = std::make_shared<CurlTransfer>(kept->multi, known->url);
  if (auto configured = transfer->configure(request, settings_, no_proxy_); !configured) {
    return unexpected(std::move(configured.error()));
  }
  if (CURLMcode rc = transfer->start(); rc != CURLM_OK) {
    HttpError error;
    error.url = known->url;
    error.causes.emplace_back(curl_multi_strerror(rc));
    return unexpected(std::move(error));
  }
  return transfer;
}

ClientCounters HttpClient::counters() const {
  ClientCounters out;
  Worker* worker = Runtime::current();
  OnWorker* kept = worker != nullptr ? worker->find_slot<OnWorker>(key_) : nullptr;
  if (kept == nullptr) return out;
  const auto& c = kept->multi->counters();
  out.descriptors_watched = c.descriptors_watched;
  out.timer_arms = c.timer_arms;
  out.handles_made = c.handles_made;
  out.descriptors_now = kept->multi->watched();
  return out;
}

asio::awaitable<Result<ClientResponse, HttpError>> HttpClient::send(ClientRequest request) const {
  auto prepared = prepare(request);
  if (!prepared) co_return unexpected(std::move(prepared.error()));
  // Only the transfer is used from here on: the client may go while the
  // request waits. The body holds it from the start, so that every way out
  // but the reply (a cancellation included) aborts it.
  std::shared_ptr<ClientBody::Transfer> transfer = std::move(*prepared);
  ClientBody body(transfer);
  while (!transfer->head_done_ && !transfer->finished_) co_await transfer->wait();
  if (!transfer->head_done_) co_return unexpected(transfer->send_failure());
  ClientResponse response{transfer->status_, std::move(transfer->head_headers_), std::move(body)};
  co_return std::move(response);
}

}  // namespace vellgard::platform::net
