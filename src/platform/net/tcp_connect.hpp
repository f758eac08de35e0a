#pragma once
// One plain TCP connection, opened and closed at once: whether a host can
// be reached at all.
#include <boost/asio/awaitable.hpp>

#include <string>

#include "platform/result.hpp"

namespace vellgard::platform::net {

// Splits `address` at its last ':' into host and port, resolves the host
// through the system's name resolution (which Asio runs off the loop),
// tries each address in turn until one connection stands, and closes it
// without sending anything. The error is the resolver's text, "could not
// resolve to any address" when it gave none, or the last connect error's.
// A name lookup cannot be cancelled: a caller with a time limit runs this
// as a task of its own and abandons it at the limit.
boost::asio::awaitable<Result<void, std::string>> connect_once(std::string address);

}  // namespace vellgard::platform::net
