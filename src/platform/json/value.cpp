#include "platform/json/value.hpp"

#include <algorithm>
#include <cstring>

namespace vellgard::platform::json {
namespace {

// Keys are ordered by their unsigned bytes, so that UTF-8 keys sort after
// ASCII ones whatever the signedness of char.
int compare_bytes(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  if (n != 0) {
    if (const int c = std::memcmp(a.data(), b.data(), n); c != 0) return c;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

template <class Members>
auto lower_bound_key(Members& members, std::string_view key) {
  return std::lower_bound(members.begin(), members.end(), key,
                          [](const Object::Member& m, std::string_view k) { return compare_bytes(m.first, k) < 0; });
}

}  // namespace

void Object::set(std::string key, Value value) {
  // Members usually arrive in order (written by us, or read back from a
  // canonical body): appending at the end avoids the search.
  if (members_.empty() || compare_bytes(members_.back().first, key) < 0) {
    members_.emplace_back(std::move(key), std::move(value));
    return;
  }
  auto it = lower_bound_key(members_, key);
  if (it != members_.end() && it->first == key) {
    it->second = std::move(value);
    return;
  }
  members_.emplace(it, std::move(key), std::move(value));
}

const Value* Object::find(std::string_view key) const {
  auto it = lower_bound_key(members_, key);
  if (it != members_.end() && it->first == key) return &it->second;
  return nullptr;
}

bool Object::operator==(const Object& other) const { return members_ == other.members_; }

}  // namespace vellgard::platform::json
