/*
 * Test HTTP clients built on libcurl through EasyRequest. A blocking request runs one easy handle
 * with curl_easy_perform; the body and head lines go through two callbacks into a Collector that
 * points at the StreamResult being filled, which can also stamp each body piece with its arrival
 * time. AbandonedRequest drives the same kind of exchange on a background thread through a multi
 * handle so a test can drop it midway. RawClient writes and reads plain bytes on a loopback
 * socket, with deadlines.
 */
#include <curl/curl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <stdexcept>

#include "integration/support/easy_request.hpp"
#include "integration/support/sockets.hpp"
#include "integration/support/support.hpp"

namespace vellgard::testing {

// curl_global_init runs once per process through call_once, before the first handle is made.
EasyRequest::EasyRequest(Proto proto, const RequestSpec& spec, Callback on_body, Callback on_header, void* user) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  curl_ = curl_easy_init();
  if (curl_ == nullptr) throw std::runtime_error("curl_easy_init failed");

  curl_easy_setopt(curl_, CURLOPT_URL, spec.url.c_str());
  curl_easy_setopt(curl_, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
  // error_ is a member, so the message curl writes during the transfer is still there for
  // set_outcome.
  curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, error_);
  // A timeout of 0 means no limit to curl.
  curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, static_cast<long>(spec.timeout.count()));
  curl_easy_setopt(curl_, CURLOPT_HTTP_VERSION,
                   proto == Proto::Http2 ? CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE : CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl_, CURLOPT_WRITEDATA, user);
  curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl_, CURLOPT_HEADERDATA, user);
  // The body is copied into body_ because CURLOPT_POSTFIELDS keeps only the pointer; giving the
  // size allows empty bodies and bodies with zero bytes.
  if (spec.body) {
    body_ = *spec.body;
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body_.data());
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
  }
  // GET without a body and POST with a body are curl's own defaults; any other method, e.g.
  // DELETE, or GET with a body, goes through CUSTOMREQUEST.
  if (spec.method == "HEAD") {
    curl_easy_setopt(curl_, CURLOPT_NOBODY, 1L);
  } else if (!(spec.method == "GET" && !spec.body) && !(spec.method == "POST" && spec.body)) {
    method_ = spec.method;
    curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, method_.c_str());
  }

  // "Expect:" with no value keeps curl from sending Expect: 100-continue before a body.
  headers_ = curl_slist_append(nullptr, "Expect:");
  bool has_content_type = false;
  for (const auto& [k, v] : spec.headers) {
    if (lower(k) == "content-type") has_content_type = true;
    // "Name;" is curl's form for a header with an empty value.
    const std::string line = v.empty() ? k + ";" : k + ": " + v;
    headers_ = curl_slist_append(headers_, line.c_str());
  }
  // Without this curl would label a body as a form.
  if (spec.body && !has_content_type) headers_ = curl_slist_append(headers_, "Content-Type:");
  curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
}

// The handle is cleaned up before the header list it refers to is freed.
EasyRequest::~EasyRequest() {
  cleanup();
  curl_slist_free_all(headers_);
}

void EasyRequest::cleanup() {
  if (curl_ != nullptr) curl_easy_cleanup(curl_);
  curl_ = nullptr;
}

// Prefers the message curl wrote into error_, and falls back to the generic text for the code.
void EasyRequest::set_outcome(CURLcode code, HttpResult& result) const {
  result.curl_code = static_cast<int>(code);
  if (code != CURLE_OK) result.error = error_[0] != 0 ? error_ : curl_easy_strerror(code);
}

void EasyRequest::read_reply(HttpResult& result) const {
  curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &result.status);
  long version = 0;
  curl_easy_getinfo(curl_, CURLINFO_HTTP_VERSION, &version);
  // Any other version, e.g. 1.0, shows as "?".
  result.http_version = version == CURL_HTTP_VERSION_2_0 ? "2" : version == CURL_HTTP_VERSION_1_1 ? "1.1" : "?";
}

bool take_head_line(std::string_view line, HeaderList& headers) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    headers.clear();
    return false;
  }
  // After CR and LF are stripped, the blank line that ends a head is empty.
  if (line.empty()) return true;
  const auto colon = line.find(':');
  // Lines without a colon are dropped.
  if (colon == std::string_view::npos) return false;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  headers.emplace_back(lower(line.substr(0, colon)), std::string(value));
  return false;
}

namespace {

// Passed as the user pointer to both callbacks.
struct Collector {
  StreamResult* result;
  bool record_pieces;
};

// Returning the full length tells curl every byte was taken; any other value would make curl fail
// the transfer.
size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* c = static_cast<Collector*>(user);
  const size_t len = size * n;
  c->result->body.append(data, len);
  if (c->record_pieces) c->result->pieces.push_back({std::chrono::steady_clock::now(), std::string(data, len)});
  return len;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  take_head_line(std::string_view(data, size * n), static_cast<Collector*>(user)->result->headers);
  return size * n;
}

// One request set up; the collected reply lands in `result`.
struct Exchange {
  // Members are built in declaration order, so `collector` points at a built `result` and
  // `request` gets `collector`'s address; `request` is destroyed first, so no callback can reach a
  // destroyed member.
  Exchange(Proto proto, const RequestSpec& spec, bool record_pieces)
      : collector{&result, record_pieces}, request(proto, spec, on_body, on_header, &collector) {}

  void finish(CURLcode code) {
    request.set_outcome(code, result);
    request.read_reply(result);
  }

  StreamResult result;
  Collector collector;
  EasyRequest request;
};

// `started` is stamped before the transfer, so piece times can be measured from it.
StreamResult perform(Proto proto, const RequestSpec& spec, bool record_pieces) {
  Exchange exchange(proto, spec, record_pieces);
  exchange.result.started = std::chrono::steady_clock::now();
  exchange.finish(curl_easy_perform(exchange.request.handle()));
  return std::move(exchange.result);
}

}  // namespace

const char* proto_name(Proto p) { return p == Proto::Http2 ? "Http2" : "Http1"; }

std::optional<std::string> HttpResult::header(std::string_view name) const {
  const std::string key = lower(name);
  for (const auto& [k, v] : headers) {
    if (k == key) return v;
  }
  return std::nullopt;
}

// Counts repeated fields, e.g. two set-cookie lines give 2.
std::size_t HttpResult::header_count(std::string_view name) const {
  const std::string key = lower(name);
  std::size_t n = 0;
  for (const auto& h : headers) n += h.first == key ? 1 : 0;
  return n;
}

HttpResult http_request(Proto proto, const RequestSpec& spec) { return perform(proto, spec, false); }

StreamResult http_stream(Proto proto, const RequestSpec& spec) { return perform(proto, spec, true); }

HttpResult http_get(Proto proto, const std::string& url) {
  RequestSpec spec;
  spec.url = url;
  return http_request(proto, spec);
}

// Held through a unique_ptr, so the raw pointer given to the thread stays valid while the object
// lives.
struct AbandonedRequest::State {
  State(Proto proto, const RequestSpec& spec) : exchange(proto, spec, false) {
    multi = curl_multi_init();
    if (multi == nullptr) throw std::runtime_error("curl_multi_init failed");
    curl_multi_add_handle(multi, exchange.request.handle());
  }
  // Drives the transfer until it ends or leave is asked for.
  void run() {
    for (;;) {
      int running = 0;
      curl_multi_perform(multi, &running);
      if (running == 0) {
        finished = true;
        return;
      }
      if (leave.load()) return;
      // Waits at most 1000 ms for socket activity; curl_multi_wakeup in leave() cuts the wait
      // short.
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
      // Checked again after the wait so a request to leave made during it ends the loop without
      // another perform.
      if (leave.load()) return;
    }
  }
  // Removing the unfinished transfer and cleaning up the multi handle closes
  // its connection.
  void close() {
    curl_multi_remove_handle(multi, exchange.request.handle());
    exchange.request.cleanup();
    curl_multi_cleanup(multi);
    multi = nullptr;
  }

  Exchange exchange;
  CURLM* multi = nullptr;
  std::atomic<bool> leave{false};
  bool finished = false;
};

AbandonedRequest::AbandonedRequest(Proto proto, const RequestSpec& spec) : state_(std::make_unique<State>(proto, spec)) {
  thread_ = std::thread([s = state_.get()] { s->run(); });
}

AbandonedRequest::~AbandonedRequest() { leave(); }

// Only the first call works; later calls give false. The flag is set and the poll woken before the
// join, and handles are closed only after it, so the thread never uses them concurrently. True
// when the transfer had not finished.
bool AbandonedRequest::leave() {
  if (!thread_.joinable()) return false;
  state_->leave = true;
  curl_multi_wakeup(state_->multi);
  thread_.join();
  state_->close();
  return !state_->finished;
}

// The content-type field goes after the caller's headers.
RequestSpec json_post(const std::string& url, std::string body, HeaderList headers) {
  RequestSpec spec;
  spec.method = "POST";
  spec.url = url;
  spec.body = std::move(body);
  spec.headers = std::move(headers);
  spec.headers.emplace_back("content-type", "application/json");
  return spec;
}

HttpResult http_post_json(Proto proto, const std::string& url, std::string body, HeaderList headers) {
  return http_request(proto, json_post(url, std::move(body), std::move(headers)));
}

RawClient::RawClient(std::uint16_t port) : fd_(connect_loopback(port)) {}

RawClient::~RawClient() { close(); }

// MSG_NOSIGNAL turns a closed peer into a false return instead of SIGPIPE.
bool RawClient::send(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Starts from bytes kept by closed_within. An empty `text` reads until close, error or timeout; on
// timeout the bytes so far are returned.
std::string RawClient::read_until(std::string_view text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string out = std::move(pending_);
  pending_.clear();
  while (text.empty() || out.find(text) == std::string::npos) {
    // Truncation ends the loop once less than 1 ms remains.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[16384];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::string RawClient::read_until_close(std::chrono::milliseconds timeout) { return read_until("", timeout); }

// Data arriving before the close is kept in pending_ for the next read_until; true on end of input
// or a read error, false when the deadline passes first.
bool RawClient::closed_within(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return true;
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

void RawClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// SO_LINGER with a zero time makes close reset the connection instead of closing it in order.
void RawClient::reset() {
  if (fd_ < 0) return;
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close();
}

}  // namespace vellgard::testing
