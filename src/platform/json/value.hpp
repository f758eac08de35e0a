#pragma once
// The generic JSON value. Objects hold one member per key and keep their
// members in ascending byte order of the keys; setting a key that is
// already there replaces its value. Numbers are held as u64 (non-negative
// integer text that fits), i64 (negative integer text that fits) or f64.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vellgard::platform::json {

class Value;
using Array = std::vector<Value>;

class Object {
 public:
  using Member = std::pair<std::string, Value>;

  // Inserts or replaces, keeping the members sorted by key bytes.
  void set(std::string key, Value value);
  const Value* find(std::string_view key) const;
  // Defined below, once Value is complete (clang instantiates the vector's
  // members where they are used).
  std::size_t size() const;
  bool empty() const;
  std::vector<Member>::const_iterator begin() const;
  std::vector<Member>::const_iterator end() const;
  bool operator==(const Object&) const;

 private:
  std::vector<Member> members_;
};

class Value {
 public:
  using Storage = std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object>;

  Value() : v_(nullptr) {}
  Value(std::nullptr_t) : v_(nullptr) {}
  Value(bool b) : v_(b) {}
  Value(std::uint64_t u) : v_(u) {}
  Value(std::int64_t i) : v_(i) {}
  Value(double d) : v_(d) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  const Storage& storage() const { return v_; }
  Storage& storage() { return v_; }

  bool is_null() const { return std::holds_alternative<std::nullptr_t>(v_); }
  bool is_string() const { return std::holds_alternative<std::string>(v_); }
  bool is_array() const { return std::holds_alternative<Array>(v_); }
  bool is_object() const { return std::holds_alternative<Object>(v_); }
  template <class T>
  const T* get_if() const { return std::get_if<T>(&v_); }
  template <class T>
  T* get_if() { return std::get_if<T>(&v_); }

  bool operator==(const Value& other) const { return v_ == other.v_; }

 private:
  Storage v_;
};

inline std::size_t Object::size() const { return members_.size(); }
inline bool Object::empty() const { return members_.empty(); }
inline std::vector<Object::Member>::const_iterator Object::begin() const { return members_.begin(); }
inline std::vector<Object::Member>::const_iterator Object::end() const { return members_.end(); }

}  // namespace vellgard::platform::json
