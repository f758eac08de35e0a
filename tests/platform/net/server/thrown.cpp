// The process's __cxa_throw: counts, then hands the exception to the C++
// runtime's own (found after this executable in the lookup order).
#include "platform/net/server/thrown.hpp"

#include <dlfcn.h>

#include <atomic>
#include <typeinfo>

namespace {

std::atomic<std::uint64_t> g_thrown{0};

using CxaThrow = void (*)(void*, std::type_info*, void (*)(void*));

}  // namespace

extern "C" [[noreturn]] void __cxa_throw(void* object, std::type_info* type, void (*destroy)(void*)) {
  static const CxaThrow next = reinterpret_cast<CxaThrow>(::dlsym(RTLD_NEXT, "__cxa_throw"));
  g_thrown.fetch_add(1, std::memory_order_relaxed);
  next(object, type, destroy);
  __builtin_unreachable();
}

namespace vellgard::platform::net::testing {

std::uint64_t exceptions_thrown() { return g_thrown.load(std::memory_order_relaxed); }

}  // namespace vellgard::platform::net::testing
