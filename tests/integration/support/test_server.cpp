/*
 * Gives the end-to-end tests a scratch folder and a running proxy. TempDir makes a uniquely named
 * folder at construction and removes it with everything in it at destruction. TestServer builds
 * the proxy from the configuration, gives the router a clone of its state, and binds the HTTP
 * server with two workers to the address the proxy resolved. It then reads back the port the
 * kernel chose and serves on background threads until destruction.
 */
#include <fmt/format.h>

#include <cstdlib>
#include <random>
#include <stdexcept>

#include "integration/support/support.hpp"
#include "platform/net/socket_addr.hpp"
#include "server/router.hpp"

namespace vellgard::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vellgard-test-XXXXXX").string();
  // mkdtemp rewrites the trailing XXXXXX in place, so the string's own buffer is passed and path_
  // takes the rewritten name.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing, even when the folder is already
  // gone.
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(const std::filesystem::path& relative, std::string_view text) const {
  const auto full = path_ / relative;
  std::filesystem::create_directories(full.parent_path());
  // Binary mode writes the text byte for byte; an existing file at that path is replaced.
  FILE* f = std::fopen(full.c_str(), "wb");
  if (f == nullptr) throw std::runtime_error("cannot write " + full.string());
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
  return full;
}

TestServer::TestServer(config::Config config) {
  // Port 0 lets the kernel pick a free port, so tests running side by side do not collide.
  config.server.bind = "127.0.0.1:0";
  auto created = server::ProxyServer::create(std::move(config));
  if (!created) throw std::runtime_error("ProxyServer::create: " + created.error().debug_text());
  proxy_.emplace(std::move(*created));
  // The clone is built only after proxy_ holds the created server, since it is made from that
  // object's state.
  router_state_ = std::make_shared<const server::AppState>(proxy_->state.clone());

  platform::net::ServerOptions options;
  options.workers = 2;
  auto bound = platform::net::Server::bind(proxy_->addr, server::make_router(router_state_), options);
  if (!bound) throw std::runtime_error("bind: " + bound.error().message());
  server_ = std::move(*bound);
  // The real port is known only once the socket is bound.
  port_ = server_->local_addr().port;
  server_->start_background();
}

TestServer::~TestServer() {
  if (server_) server_->stop();
}

std::string TestServer::base_url() const { return fmt::format("http://127.0.0.1:{}", port_); }

}  // namespace vellgard::testing
