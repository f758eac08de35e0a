// Reads arbitrary bytes as a request body. Whatever reads must write out in
// a form that reads back to the same request and writes the same bytes again.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "types/chat.hpp"

namespace {

using vellgard::types::ChatCompletionRequest;

// A float that is not finite is written as null, which reads back as absent:
// the one place where writing loses a value.
bool has_non_finite(const ChatCompletionRequest& r) {
  return (r.temperature && !std::isfinite(*r.temperature)) || (r.top_p && !std::isfinite(*r.top_p));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto first = ChatCompletionRequest::deserialize(body);
  if (!first) {
    // Reading must fail with a message and a position on some line.
    if (first.error().message.empty() || first.error().line == 0) std::abort();
    return 0;
  }
  std::string written;
  first->serialize(written);

  const auto second = ChatCompletionRequest::deserialize(written);
  if (!second) std::abort();
  std::string rewritten;
  second->serialize(rewritten);
  if (!has_non_finite(*first)) {
    if (rewritten != written || !(*second == *first)) std::abort();
    return 0;
  }
  // With a non-finite float dropped, the written form is stable from here.
  const auto third = ChatCompletionRequest::deserialize(rewritten);
  if (!third) std::abort();
  std::string again;
  third->serialize(again);
  if (again != rewritten) std::abort();
  return 0;
}
