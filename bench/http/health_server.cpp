// A minimal server that answers every request with the proxy's /health
// reply through the platform HTTP server, so the front ends can be measured
// on their own. Built as bench_http_health; usage: bench_http_health
// [address] (default 127.0.0.1:8080).
#include <cstdio>

#include "platform/net/server/server.hpp"

namespace net = vellgard::platform::net;

int main(int argc, char** argv) {
  auto addr = net::parse_socket_addr(argc > 1 ? argv[1] : "127.0.0.1:8080");
  if (!addr) {
    std::fprintf(stderr, "Error: %s\n", net::kInvalidSocketAddr.data());
    return 1;
  }
  net::Handler handler = [](net::Request) -> boost::asio::awaitable<net::Response> {
    net::Response response;
    response.headers.add("content-type", "application/json");
    response.body = std::string(R"({"service":"vellgard","status":"healthy","version":"0.1.0"})");
    co_return response;
  };
  auto server = net::Server::bind(*addr, std::move(handler));
  if (!server) {
    std::fprintf(stderr, "Error: %s\n", server.error().message().c_str());
    return 1;
  }
  std::printf("Starting VELLGARD proxy server on %s\n", (*server)->local_addr().to_string().c_str());
  std::fflush(stdout);
  auto served = (*server)->serve();
  if (!served) {
    std::fprintf(stderr, "Error: %s\n", served.error().message().c_str());
    return 1;
  }
  return 0;
}
