// The proxy's own reply on the local-only route, byte for byte.
#include <gtest/gtest.h>

#include "server/routed.hpp"

namespace vellgard::server {
namespace {

// Keys appear in byte order at every level. completion_tokens is fixed at 8 and the total is the
// prompt count plus 8, so 102 gives 110.
TEST(LocalCompletion, IsTheFixedReplyWithItsKeysInByteOrder) {
  EXPECT_EQ(local_completion_body("qwen-local", 102, 1'700'000'123),
            R"({"choices":[{"finish_reason":"stop","index":0,"message":{"content":"Task handled locally by VELLGARD.","role":"assistant"}}],)"
            R"("created":1700000123,"id":"vellgard-local","model":"qwen-local","object":"chat.completion",)"
            R"("usage":{"completion_tokens":8,"prompt_tokens":102,"total_tokens":110}})");
  // The total wraps like every counter rather than failing.
  EXPECT_NE(local_completion_body("m", UINT64_MAX, 0).find(R"("total_tokens":7})"), std::string::npos);
}

TEST(LocalCompletion, CreatedIsTheSystemClocksWholeSeconds) {
  const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  // Clock readings in whole seconds taken before and after bound the result, so it must be the
  // system clock's whole seconds since the epoch.
  const std::uint64_t now = unix_seconds_now();
  const auto after = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_GE(now, static_cast<std::uint64_t>(before));
  EXPECT_LE(now, static_cast<std::uint64_t>(after));
}

}  // namespace
}  // namespace vellgard::server
