#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/json/value.hpp"

namespace vellgard::platform::json {
namespace {

std::vector<std::string> keys_of(const Object& o) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : o) keys.push_back(k);
  return keys;
}

TEST(Object, KeepsMembersSortedByUnsignedBytesAndReplacesRepeatedKeys) {
  Object o;
  o.set("type", Value("object"));
  o.set("\xc3\xa9", Value(true));  // é must sort after every ASCII key
  o.set("properties", Value(Object{}));
  o.set("z", Value(std::uint64_t{1}));
  o.set("required", Value(Array{}));
  o.set("type", Value("string"));
  o.set("", Value(nullptr));
  EXPECT_EQ(keys_of(o), (std::vector<std::string>{"", "properties", "required", "type", "z", "\xc3\xa9"}));
  ASSERT_NE(o.find("type"), nullptr);
  EXPECT_EQ(*o.find("type"), Value("string"));
  EXPECT_NE(o.find(""), nullptr);
  EXPECT_EQ(o.find("typ"), nullptr);
  EXPECT_EQ(o.find("types"), nullptr);
  EXPECT_EQ(Object{}.find("x"), nullptr);
}

TEST(Object, EqualityIgnoresInsertionOrder) {
  Object a, b;
  a.set("x", Value(std::uint64_t{1}));
  a.set("y", Value("s"));
  b.set("y", Value("s"));
  b.set("x", Value(std::uint64_t{1}));
  EXPECT_EQ(a, b);
  b.set("x", Value(std::int64_t{1}));  // same digits, other number kind
  EXPECT_NE(a, b);
  EXPECT_NE(Value(a), Value(Object{}));
}

}  // namespace
}  // namespace vellgard::platform::json
