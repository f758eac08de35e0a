#pragma once
// The compact JSON writer: no whitespace anywhere, appended to a growing
// byte buffer. Writing never fails.
//
// Texts: '"' and '\' get a backslash; backspace, tab, line feed, form feed
// and carriage return are written \b \t \n \f \r; every other byte below
// 0x20 as \u00 and two lower-case hex digits. Everything else ('/' and
// non-ASCII included) is copied unchanged.
//
// Floats: the fewest significant digits that read back as the same value
// (32-bit or 64-bit), laid out by the decimal exponent E of d.ddd x 10^E:
// zero is 0.0 or -0.0; E in -6..12 (32-bit) or -5..15 (64-bit) is written
// in fixed notation, whole numbers ending in ".0"; outside that range as
// d.ddde+N or de-N. Infinity and NaN are written as null.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/json/value.hpp"

namespace vellgard::platform::json {

void append_string(std::string& out, std::string_view s);
void append_u64(std::string& out, std::uint64_t v);
void append_i64(std::string& out, std::int64_t v);
void append_f32(std::string& out, float v);
void append_f64(std::string& out, double v);
inline void append_bool(std::string& out, bool v) { out += v ? "true" : "false"; }

// Objects are written in the order they hold, which is ascending key bytes.
void write(std::string& out, const Value& v);
std::string to_string(const Value& v);

}  // namespace vellgard::platform::json
