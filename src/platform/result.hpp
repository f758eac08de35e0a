#pragma once
// Results as values: every fallible operation returns Result<T, E>.
#include <tl/expected.hpp>

namespace vellgard {

template <class T, class E>
using Result = tl::expected<T, E>;

using tl::unexpected;

}  // namespace vellgard
