#pragma once
// The libcurl side of the test clients (http_request, http_stream,
// AbandonedRequest, LiveRequest): one easy handle set up for a RequestSpec,
// and the reading of the reply head as curl hands it over.
#include <curl/curl.h>

#include <string>
#include <string_view>

#include "integration/support/support.hpp"

namespace vellgard::testing {

class EasyRequest {
 public:
  using Callback = size_t (*)(char* data, size_t size, size_t n, void* user);

  // A handle for the request described by `spec` over `proto`: no proxy, no
  // signals, the request's time limit, HTTP/1.1 or HTTP/2 with prior
  // knowledge, no "Expect:", the request's method, headers and body. The reply's body pieces go to `on_body`, the
  // lines of its head to `on_header`, both with `user`. Throws when curl
  // cannot make a handle.
  EasyRequest(Proto proto, const RequestSpec& spec, Callback on_body, Callback on_header, void* user);
  ~EasyRequest();
  EasyRequest(const EasyRequest&) = delete;
  EasyRequest& operator=(const EasyRequest&) = delete;

  CURL* handle() const { return curl_; }
  // Frees the handle, which must be in no multi handle; handle() is null after.
  void cleanup();

  // curl_code and error of `result` for a transfer that ended with `code`.
  void set_outcome(CURLcode code, HttpResult& result) const;
  // status and http_version of `result`, from the handle.
  void read_reply(HttpResult& result) const;

 private:
  CURL* curl_ = nullptr;
  curl_slist* headers_ = nullptr;
  char error_[CURL_ERROR_SIZE] = {0};
  std::string body_;
  std::string method_;
};

// One line of a reply head as curl hands it to a header callback: a status
// line begins a new head (after 100 Continue, say), so `headers` are
// cleared; a field is added with its name lower-cased. True for the blank
// line that ends a head.
bool take_head_line(std::string_view raw, HeaderList& headers);

}  // namespace vellgard::testing
