/*
 * Tests Object's sorted storage, lookup and equality, and the writer's append functions. These
 * cover float and double text forms, string escaping, integer limits, and compact output of a
 * whole Value through to_string.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include <string>
#include <vector>

#include "platform/json/value.hpp"
#include "platform/json/writer.hpp"

namespace vellgard::platform::json {
namespace {

// Collects the keys in the order the object iterates over them, which shows the order it keeps.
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
  // Setting "type" a second time replaces its value; the key is not added twice.
  o.set("type", Value("string"));
  o.set("", Value(nullptr));
  // Comparing keys as unsigned bytes puts the empty key first and the two-byte UTF-8 key last.
  EXPECT_EQ(keys_of(o), (std::vector<std::string>{"", "properties", "required", "type", "z", "\xc3\xa9"}));
  ASSERT_NE(o.find("type"), nullptr);
  EXPECT_EQ(*o.find("type"), Value("string"));
  EXPECT_NE(o.find(""), nullptr);
  // Neither a prefix of a key nor a longer key matches, and find on an empty object also returns
  // nullptr.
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
  // An object with members is not equal to an empty one.
  EXPECT_NE(Value(a), Value(Object{}));
}


// Chooses append_f32 or append_f64 at compile time from the argument type, so each test goes
// through the writer's own float or double path.
template <class F>
std::string float_text(F v) {
  std::string out;
  if constexpr (std::is_same_v<F, float>) {
    append_f32(out, v);
  } else {
    append_f64(out, v);
  }
  return out;
}

// Floats are written in decimal with ".0" for whole values up to 1e12, and down to 1e-6. Outside
// that range they use exponent form, with an explicit "+" for large values. Non-finite values are
// written as null. E.g. 123456789.0f is stored as 123456792, whose shortest round-trip digits give
// "123456790.0".
TEST(Writer, F32ShortestDigitsLaidOutByExponent) {
  const float inf = std::numeric_limits<float>::infinity();
  const std::pair<float, std::string> cases[] = {
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {0.7f, "0.7"},
      {1.0f, "1.0"},
      {100.0f, "100.0"},
      {2.5f, "2.5"},
      {-2.5f, "-2.5"},
      {123456789.0f, "123456790.0"},
      {1e12f, "1000000000000.0"},
      {1e13f, "1e+13"},
      {1.5e13f, "1.5e+13"},
      {0.000001f, "0.000001"},
      {1e-7f, "1e-7"},
      {1.5e-7f, "1.5e-7"},
      {-1e-7f, "-1e-7"},
      {0.1f, "0.1"},
      {std::numeric_limits<float>::max(), "3.4028235e+38"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
      {inf, "null"},
      {-inf, "null"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
  };
  for (const auto& [v, expected] : cases) EXPECT_EQ(float_text(v), expected) << expected;
}

TEST(Writer, F32CommonValuesKeepTheirShortestForm) {
  // Values such as the sampling settings of requests are written without
  // the general digit generation; their forms, powers of two and the edges
  // of that shortcut included, are those of the shortest round trip.
  const std::pair<float, std::string> cases[] = {
      {0.2f, "0.2"},           {0.95f, "0.95"},         {0.05f, "0.05"},           {0.123f, "0.123"},
      {1.1f, "1.1"},           {0.3f, "0.3"},           {3.1415927f, "3.1415927"}, {100.25f, "100.25"},
      {1.0f / 3, "0.33333334"}, {9.999999f, "9.999999"}, {0.099999994f, "0.099999994"}, {0.0001f, "0.0001"},
      {0.0009765625f, "0.0009765625"}, {0.5f, "0.5"},   {1024.0f, "1024.0"},       {1048576.0f, "1048576.0"},
      {8388609.0f, "8388609.0"}, {16777215.0f, "16777215.0"}, {16777216.0f, "16777216.0"},
      {1234567.9f, "1234567.9"}, {65504.0f, "65504.0"}, {-0.2f, "-0.2"},         {-1.5f, "-1.5"},
      {0.000123f, "0.000123"}, {9.5e-7f, "9.5e-7"},     {7e-6f, "0.000007"},       {1.1920929e-6f, "0.0000011920929"},
      {4096.001f, "4096.001"}, {2.0000002f, "2.0000002"},
      // Exactly halfway between two forms of the same length: the even one.
      {0.126953125f, "0.12695312"}, {0.134765625f, "0.13476562"}, {1048576.25f, "1048576.2"},
      {1048577.25f, "1048577.2"},
      // The nearest form's digits reach 2^24.
      {0.016777216f, "0.016777216"}, {1677.7216f, "1677.7216"}, {167772.16f, "167772.16"},
  };
  for (const auto& [v, expected] : cases) EXPECT_EQ(float_text(v), expected) << expected;
}

// For doubles, exponent form starts at 1e16 and below 1e-5, unlike the float limits above. 0.1 +
// 0.2 shows that all 17 digits are kept when the round trip needs them.
TEST(Writer, F64RangeEdgesAndDigits) {
  const std::pair<double, std::string> cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {100.0, "100.0"},
      {0.1 + 0.2, "0.30000000000000004"},
      {0.7, "0.7"},
      {1e15, "1000000000000000.0"},
      {123456789012345.6, "123456789012345.6"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {1e-5, "0.00001"},
      {1.25e-5, "0.0000125"},
      {1e-6, "1e-6"},
      {-1e-6, "-1e-6"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& [v, expected] : cases) EXPECT_EQ(float_text(v), expected) << expected;
}

TEST(Writer, StringEscapes) {
  using namespace std::string_literals;
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"plain / text", R"("plain / text")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {"a\x01" "b\x1f\x0b"s, R"("a\u0001b\u001f\u000b")"},
      {"\0"s, R"("\u0000")"},
      {"\x7f", "\"\x7f\""},
      {"caf\xc3\xa9 \xe2\x80\xa8", "\"caf\xc3\xa9 \xe2\x80\xa8\""},
  };
  for (const auto& [in, expected] : cases) {
    // Starting with "x" shows that append_string adds to the existing text instead of replacing
    // it.
    std::string out = "x";
    append_string(out, in);
    EXPECT_EQ(out, "x" + expected);
  }
}

TEST(Writer, EveryByteAtEveryOffsetOfALongText) {
  // Long texts are scanned several bytes at a time; each byte value must be
  // found wherever it stands.
  auto reference = [](const std::string& in) {
    std::string out = "\"";
    for (unsigned char c : in) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c == '\b') {
        out += "\\b";
      } else if (c == '\t') {
        out += "\\t";
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\f') {
        out += "\\f";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c < 0x20) {
        out += "\\u00";
        // Writes the high nibble, then the low nibble, as lowercase hex.
        out += "0123456789abcdef"[c >> 4];
        out += "0123456789abcdef"[c & 0xF];
      } else {
        out += static_cast<char>(c);
      }
    }
    return out + "\"";
  };
  // Every byte value is placed at every position of a 19-byte text, so each value is tried at
  // every offset.
  for (int b = 0; b < 256; ++b) {
    for (std::size_t pos = 0; pos < 19; ++pos) {
      std::string in(19, 'a');
      in[pos] = static_cast<char>(b);
      std::string out;
      append_string(out, in);
      // ASSERT stops at the first mismatch instead of reporting thousands of them.
      ASSERT_EQ(out, reference(in)) << "byte " << b << " at " << pos;
    }
  }
}

// Covers zero, the largest unsigned value, and the most negative signed value, whose magnitude has
// no positive int64.
TEST(Writer, IntegersAtTheirLimits) {
  std::string out;
  append_u64(out, 0);
  out += ',';
  append_u64(out, std::numeric_limits<std::uint64_t>::max());
  out += ',';
  append_i64(out, std::numeric_limits<std::int64_t>::min());
  out += ',';
  append_i64(out, -1);
  EXPECT_EQ(out, "0,18446744073709551615,-9223372036854775808,-1");
}

// to_string writes no spaces. Keys come out sorted whatever order set was called in, doubles get
// ".0", and a default Value is written as null.
TEST(Writer, GenericValueCompactWithSortedKeys) {
  Object props;
  props.set("path", Value(Object{}));
  Object o;
  o.set("type", Value("object"));
  o.set("properties", Value(std::move(props)));
  o.set("required", Value(Array{Value("path"), Value(nullptr), Value(true), Value(false)}));
  o.set("n", Value(Array{Value(std::uint64_t{7}), Value(std::int64_t{-7}), Value(100.0), Value(Array{})}));
  o.set("s", Value("a/b"));
  EXPECT_EQ(to_string(Value(o)),
            R"({"n":[7,-7,100.0,[]],"properties":{"path":{}},"required":["path",null,true,false],"s":"a/b","type":"object"})");
  EXPECT_EQ(to_string(Value()), "null");
}

}  // namespace
}  // namespace vellgard::platform::json
