#pragma once
// Cutting a conversation down to the local model's context. A message's size
// is the byte length of its text (MessageContent::text), four bytes to a
// token.
#include <cstdint>
#include <span>
#include <vector>

#include "types/chat.hpp"

namespace vellgard::server {

// Every system message first, in input order and whatever its size, then as
// many of the newest other messages as fit, in input order. The system
// texts are taken off budget × 4 bytes; each other message costs its text
// length plus 200 bytes. The walk from the newest message stops at the first
// that does not fit (a total equal to the limit still fits), so the kept
// messages are the newest without gaps. Empty exactly when there is no
// system message and the newest other message does not fit (or there is
// none): the callers then take another way.
std::vector<types::ChatMessage> trim_messages_to_budget(std::span<const types::ChatMessage> messages,
                                                        std::uint64_t budget);
// The same, moving the kept messages out of `messages`; when nothing is
// kept, `messages` is left as it was.
std::vector<types::ChatMessage> trim_messages_to_budget(std::vector<types::ChatMessage>&& messages,
                                                        std::uint64_t budget);

// Copies of the system messages, in input order.
std::vector<types::ChatMessage> collect_system_messages(std::span<const types::ChatMessage> messages);

}  // namespace vellgard::server
