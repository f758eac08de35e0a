#pragma once
// Plain TCP sockets on 127.0.0.1 for the fixtures that are written without
// HTTP libraries (the fake services, the bare clients). Each throws
// std::runtime_error when the system refuses.
#include <cstdint>

namespace vellgard::testing {

struct Listener {
  int fd = -1;
  std::uint16_t port = 0;
};

// A listening socket (close-on-exec, SO_REUSEADDR) on 127.0.0.1 port 0 with
// `backlog`, and the port it got.
Listener listen_loopback(int backlog);

// A connected socket (close-on-exec) to 127.0.0.1 `port`.
int connect_loopback(std::uint16_t port);

// Turns off Nagle's algorithm on `fd`, so that each write leaves at once.
void set_no_delay(int fd);

}  // namespace vellgard::testing
