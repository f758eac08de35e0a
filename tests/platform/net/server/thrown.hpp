#pragma once
// Counts the C++ exceptions thrown anywhere in the test process (every
// throw goes through __cxa_throw, which thrown.cpp wraps).
#include <cstdint>

namespace vellgard::platform::net::testing {

std::uint64_t exceptions_thrown();

}  // namespace vellgard::platform::net::testing
