#include "server/trim.hpp"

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

std::vector<types::ChatMessage> trim_messages_to_budget(std::span<const types::ChatMessage> messages,
                                                        std::uint64_t budget) {
  std::vector<types::ChatMessage> out = collect_system_messages(messages);
  std::uint64_t system_size = 0;
  for (const auto& m : out) system_size += m.content.text().size();

  // A budget beyond what four bytes a token can express in 64 bits leaves
  // room for everything rather than wrapping round to a small limit.
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t budget_bytes = budget > kMax / kBytesPerToken ? kMax : budget * kBytesPerToken;
  const std::uint64_t limit = budget_bytes > system_size ? budget_bytes - system_size : 0;

  // Indices of the taken messages, newest first; copied once the walk is done.
  std::vector<std::size_t> taken;
  std::uint64_t total = 0;
  for (std::size_t i = messages.size(); i-- > 0;) {
    const auto& m = messages[i];
    if (is_system(m)) continue;
    total += m.content.text().size() + kMessageCost;
    if (total > limit) break;
    taken.push_back(i);
  }
  out.reserve(out.size() + taken.size());
  for (auto it = taken.rbegin(); it != taken.rend(); ++it) out.push_back(messages[*it]);
  return out;
}

}  // namespace vellgard::server
