/*
 * Checks URL text with libcurl's URL parser before any transfer starts, splits an accepted URL
 * into its pieces, and turns a failed transfer's code into a TransferFailure record. Each CURLU
 * handle and each string from curl_url_get is held by a unique_ptr with a libcurl deleter, so
 * every early return frees them. check_url and url_parts are independent of each other. failure_of
 * relies on is_connect_code to sort codes.
 */
#include "platform/net/client/curl_error.hpp"

#include <memory>

namespace vellgard::platform::net::curl {
namespace {

// Releases the parser handle on every return path of check_url and url_parts.
struct UrlDeleter {
  void operator()(CURLU* h) const { curl_url_cleanup(h); }
};
struct CurlFree {
  void operator()(char* p) const { curl_free(p); }
};
using CurlString = std::unique_ptr<char, CurlFree>;

// Yields an empty pointer when the part is absent or cannot be read, so callers test the result
// instead of the code; a URL with no port, for instance, gives an empty PORT.
CurlString get_part(CURLU* h, CURLUPart part) {
  char* out = nullptr;
  if (curl_url_get(h, part, &out, 0) != CURLUE_OK) return CurlString();
  return CurlString(out);
}

// Codes that mean the connection to the service could not be established:
// name resolution, TCP connect, the proxy handshake, and the TLS handshake
// with everything it needs (certificates, engines, ciphers).
bool is_connect_code(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_PROXY:
    case CURLE_SSL_CLIENTCERT:
      return true;
    default:
      return false;
  }
}

}  // namespace

Result<std::string, HttpError> check_url(std::string_view text) {
  // c_str() would cut the text at an embedded NUL and parse only a prefix, so such text is refused
  // first, with no URL in the error.
  if (text.find('\0') != std::string_view::npos) {
    return unexpected(builder_error(std::nullopt, curl_url_strerror(CURLUE_MALFORMED_INPUT)));
  }
  std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
  if (!handle) return unexpected(builder_error(std::nullopt, curl_easy_strerror(CURLE_OUT_OF_MEMORY)));
  // The parser needs a NUL-terminated string, which a string_view need not be.
  const std::string input(text);
  // Unknown schemes are parsed too, so that their error can name the URL.
  CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, input.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return unexpected(builder_error(std::nullopt, curl_url_strerror(rc)));
  // From here on the normalised form is both the result and the URL that errors carry.
  CurlString normalised = get_part(handle.get(), CURLUPART_URL);
  if (!normalised) return unexpected(builder_error(std::nullopt, curl_url_strerror(CURLUE_MALFORMED_INPUT)));
  std::string url(normalised.get());
  CurlString host = get_part(handle.get(), CURLUPART_HOST);
  if (!host || *host.get() == '\0') return unexpected(builder_error(std::move(url), curl_url_strerror(CURLUE_NO_HOST)));
  CurlString scheme = get_part(handle.get(), CURLUPART_SCHEME);
  // A missing scheme compares as empty and so fails the http/https test.
  const std::string_view s = scheme ? std::string_view(scheme.get()) : std::string_view();
  if (s != "http" && s != "https") {
    return unexpected(builder_error(std::move(url), curl_easy_strerror(CURLE_UNSUPPORTED_PROTOCOL)));
  }
  return url;
}

std::optional<UrlParts> url_parts(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
  // Flags are 0 here, so unlike check_url an unsupported scheme fails to parse and gives nullopt.
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  CurlString scheme = get_part(handle.get(), CURLUPART_SCHEME);
  CurlString host = get_part(handle.get(), CURLUPART_HOST);
  CurlString path = get_part(handle.get(), CURLUPART_PATH);
  if (!scheme || !host || !path) return std::nullopt;
  // The port stays empty and the query stays nullopt unless the URL names them.
  UrlParts parts{scheme.get(), host.get(), "", path.get(), std::nullopt};
  if (CurlString port = get_part(handle.get(), CURLUPART_PORT)) parts.port = port.get();
  if (CurlString query = get_part(handle.get(), CURLUPART_QUERY)) parts.query = std::string(query.get());
  // Only whether user information exists is kept; its text is freed at once.
  parts.has_user = static_cast<bool>(get_part(handle.get(), CURLUPART_USER));
  return parts;
}

TransferFailure failure_of(CURLcode code, std::string_view detail, int os_errno, bool connected) {
  TransferFailure failure;
  // A timeout is checked first; otherwise, for example, CURLE_COULDNT_CONNECT gives Connect and
  // CURLE_WRITE_ERROR gives Other.
  failure.cause = code == CURLE_OPERATION_TIMEDOUT ? TransferFailure::Cause::TimedOut
                  : is_connect_code(code)           ? TransferFailure::Cause::Connect
                                                    : TransferFailure::Cause::Other;
  failure.detail = detail.empty() ? std::string(curl_easy_strerror(code)) : std::string(detail);
  failure.os_errno = os_errno;
  failure.connected = connected;
  return failure;
}

}  // namespace vellgard::platform::net::curl
