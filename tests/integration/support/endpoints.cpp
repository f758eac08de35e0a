#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "integration/support/support.hpp"

namespace vellgard::testing {
namespace {

std::filesystem::path find_program(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
  while (!dirs.empty()) {
    const auto colon = dirs.find(':');
    const std::filesystem::path candidate = std::filesystem::path(dirs.substr(0, colon)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    dirs = colon == std::string_view::npos ? std::string_view{} : dirs.substr(colon + 1);
  }
  return {};
}

}  // namespace

SelfSignedTlsServer::SelfSignedTlsServer() {
  const std::filesystem::path openssl = find_program("openssl");
  if (openssl.empty()) {
    why_ = "the openssl program is not installed";
    return;
  }
  RunSpec make_cert;
  make_cert.program = openssl;
  make_cert.cwd = dir_.path();
  make_cert.args = {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-keyout", "key.pem", "-out", "cert.pem", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1", "-days", "2"};
  const RunResult made = run_binary(make_cert);
  if (made.exit_code != 0) {
    why_ = "openssl req failed: " + made.err;
    return;
  }
  RunSpec serve;
  serve.program = openssl;
  serve.cwd = dir_.path();
  serve.args = {"s_server", "-accept", "127.0.0.1:0", "-cert", "cert.pem", "-key", "key.pem", "-www"};
  auto server = std::make_unique<RunningBinary>(serve);
  // It names its address once it listens: "ACCEPT 127.0.0.1:<port>". With
  // -www it answers on its own and never reads its standard input, whose end
  // would stop it.
  constexpr std::string_view kAccept = "ACCEPT 127.0.0.1:";
  // The line comes in one write, so its port is whole once the text is seen.
  if (!server->wait_for_stdout(kAccept, 10s)) {
    why_ = "openssl s_server did not start: " + server->out() + server->err();
    return;
  }
  const std::string out = server->out();
  const auto at = out.find(kAccept);
  port_ = static_cast<std::uint16_t>(std::stoul(out.substr(at + kAccept.size())));
  server_ = std::move(server);
}

SelfSignedTlsServer::~SelfSignedTlsServer() = default;

}  // namespace vellgard::testing
