#pragma once
// The reachability probe: after a failed streaming connect to the remote
// API, a plain TCP connection to its host on port 443 is tried in the
// background, within 5 seconds, and the outcome logged. Nothing waits for
// it or learns its result.
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace vellgard::server {

// The host text of the probe address: `upstream_url` without its leading
// "https://" repetitions, then "http://" repetitions, cut before its first
// "/" (a password in it written as ***).
std::string probe_host(std::string_view upstream_url);

// Starts tcp_probe on a copy of `address` ("host:port") as a detached task
// of the calling worker's loop and returns at once.
void spawn_tcp_probe(std::string_view address);

// Splits the address at its last ':' into host and port, resolves the host
// (on the resolver's own thread), tries each address in turn, and logs
// "TCP probe {} → reachable", "TCP probe {} → unreachable: {}" or
// "TCP probe {} → timed out (5s)".
boost::asio::awaitable<void> tcp_probe(std::string address);

}  // namespace vellgard::server
