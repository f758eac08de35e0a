#include "server/trim.hpp"

#include <algorithm>
#include <limits>

namespace vellgard::server {

namespace {

constexpr std::uint64_t kBytesPerToken = 4;
constexpr std::uint64_t kMessageCost = 200;

bool is_system(const types::ChatMessage& m) { return m.role == types::Role::System; }

}  // namespace

std::vector<types::ChatMessage> collect_system_messages(std::span<const types::ChatMessage> messages) {
  std::vector<types::ChatMessage> out;
  for (const auto& m : messages) {
    if (is_system(m)) out.push_back(m);
  }
  return out;
}

namespace {

// The positions of the kept messages, in the order they are kept in.
std::vector<std::size_t> kept_positions(std::span<const types::ChatMessage> messages, std::uint64_t budget) {
  std::vector<std::size_t> kept;
  std::uint64_t system_size = 0;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (is_system(messages[i])) {
      kept.push_back(i);
      system_size += messages[i].content.text_size();
    }
  }
  const std::size_t systems = kept.size();

  // A budget beyond what four bytes a token can express in 64 bits leaves
  // room for everything rather than wrapping round to a small limit.
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t budget_bytes = budget > kMax / kBytesPerToken ? kMax : budget * kBytesPerToken;
  const std::uint64_t limit = budget_bytes > system_size ? budget_bytes - system_size : 0;

  // Taken newest first, then put back in input order behind the system
  // messages.
  std::uint64_t total = 0;
  for (std::size_t i = messages.size(); i-- > 0;) {
    const auto& m = messages[i];
    if (is_system(m)) continue;
    total += m.content.text_size() + kMessageCost;
    if (total > limit) break;
    kept.push_back(i);
  }
  std::reverse(kept.begin() + static_cast<std::ptrdiff_t>(systems), kept.end());
  return kept;
}

}  // namespace

std::vector<types::ChatMessage> trim_messages_to_budget(std::span<const types::ChatMessage> messages,
                                                        std::uint64_t budget) {
  std::vector<types::ChatMessage> out;
  const std::vector<std::size_t> kept = kept_positions(messages, budget);
  out.reserve(kept.size());
  for (std::size_t i : kept) out.push_back(messages[i]);
  return out;
}

std::vector<types::ChatMessage> trim_messages_to_budget(std::vector<types::ChatMessage>&& messages,
                                                        std::uint64_t budget) {
  std::vector<types::ChatMessage> out;
  const std::vector<std::size_t> kept = kept_positions(messages, budget);
  out.reserve(kept.size());
  for (std::size_t i : kept) out.push_back(std::move(messages[i]));
  return out;
}

}  // namespace vellgard::server
