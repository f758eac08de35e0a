#pragma once
// A one-pass pull reader over a JSON text held in memory.
//
// The typed readers drive it: they peek at the next byte, then read a string,
// a number, a generic value, or step into an array or object and walk its
// elements or members. The reader never copies the input; strings are
// unescaped into the caller's std::string (or returned as a view into the
// input when they hold no escape).
//
// Failures are kept in the reader rather than returned: every operation that
// can fail returns false, and the first failure is then available through
// error() / take_error() with its category, message, path and position.
// Reading is expected to stop at the first failure; a caller that tries an
// alternative after a failure (the untagged alternatives of the wire types)
// takes a Checkpoint first and restores it.
//
// Strings are validated as they are read: control characters, bad escapes,
// unpaired surrogate escapes and invalid UTF-8 are refused. Values that are
// skipped (skip_value) are only checked for well-formed structure, without
// the nesting limit and without decoding their strings or numbers.
//
// Nesting: enter() refuses an array or object that opens the 128th level
// (the document's own value is level 1).
//
// Path: the caller pushes a key for each member value and an index for each
// array element it reads; a failure records the path as it stands.
// Failures while the next key of an object is looked for or read add a "?"
// segment. A path made only of "?" segments is not shown by Error::display.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/error.hpp"
#include "platform/json/value.hpp"
#include "platform/result.hpp"

namespace vellgard::platform::json {

inline constexpr int kNestingLimit = 128;

enum class SyntaxCode : std::uint8_t {
  EofList,
  EofObject,
  EofString,
  EofValue,
  ExpectedColon,
  ExpectedListCommaOrEnd,
  ExpectedObjectCommaOrEnd,
  ExpectedIdent,
  ExpectedValue,
  InvalidEscape,
  InvalidNumber,
  NumberOutOfRange,
  InvalidUnicodeCodePoint,
  ControlCharacter,
  KeyMustBeAString,
  LoneLeadingSurrogate,
  UnexpectedEndOfHexEscape,
  TrailingComma,
  TrailingCharacters,
  RecursionLimitExceeded,
};

std::string_view syntax_message(SyntaxCode code);

// A number as the generic value holds it: u64 for non-negative integer text
// that fits, i64 for negative integer text that fits, f64 otherwise ("-0" is
// the float -0.0). `text` is the number's text in the input.
struct Number {
  enum class Kind : std::uint8_t { U64, I64, F64 };
  Kind kind = Kind::U64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  std::string_view text;
};

// The found-value descriptions of "invalid type" / "invalid value" texts.
std::string describe(const Number& n);       // "integer `5`", "floating point `1.5`"
std::string describe_string(std::string_view s);  // "string \"x\"" (debug-quoted)
// The shortest round-trip digits of a double, with ".0" added when the form
// has neither a "." nor an exponent: 100.0, 1.5, 1e300, 1.5e-7, -0.0.
std::string format_float(double d);
// The nearest 32-bit float to a number's text (integer or not); beyond the
// 32-bit range it is infinity of its sign, too small it is zero.
float to_f32(const Number& n);

// The length of the plain text that starts at `p`, printable ASCII without
// a backslash, up to its closing quote before `end`; npos when a backslash, a
// control byte or a non-ASCII byte comes first, or no quote comes before
// `end`: such a text needs the reader's full string checks.
std::size_t plain_string_length(const char* p, const char* end);

class Reader {
 public:
  struct Checkpoint {
    std::size_t pos;
    std::size_t path_size;
    int remaining_depth;
  };

  explicit Reader(std::string_view input);

  // ---- position
  // Skips blanks, tabs, line feeds and carriage returns; returns the next
  // byte (0..255) without consuming it, or -1 at the end of the input.
  int peek() {
    while (pos_ < end_ && is_ws(in_[pos_])) ++pos_;
    return pos_ < end_ ? static_cast<unsigned char>(in_[pos_]) : -1;
  }
  // Consumes the byte that peek() returned.
  void bump() { ++pos_; }
  std::size_t offset() const { return pos_; }
  std::string_view input() const { return std::string_view(in_, end_); }

  Checkpoint checkpoint() const { return {pos_, path_size_, remaining_depth_}; }
  // Returns to a checkpoint and forgets any failure recorded since.
  void restore(const Checkpoint& c);

  // ---- failures (each returns false so that callers can `return r.fail(...)`)
  bool failed() const { return failed_; }
  const Error& error() const { return error_; }
  Error take_error() { return std::move(error_); }
  // A syntax failure at the next byte.
  bool fail(SyntaxCode code);
  // A syntax failure at the last consumed byte.
  bool fail_here(SyntaxCode code);
  bool fail_data(std::string message);
  // "invalid type: {found}, expected {expected}", describing the value at the
  // reader's position (reading it when it is a scalar). A byte that starts
  // no value is "expected value"; the end of input "EOF while parsing a
  // value"; a malformed scalar fails with its own syntax text.
  bool fail_invalid_type(std::string_view expected);

  // ---- path
  // Keys that are views into the input are kept as their offset; keys
  // unescaped into a buffer are copied.
  void push_key(std::string_view key) {
    if (key.data() >= in_ && key.data() + key.size() <= in_ + end_) {
      push_segment({Segment::Kind::Key, static_cast<std::size_t>(key.data() - in_), key.size()});
    } else {
      push_owned_key(key);
    }
  }
  void push_index(std::size_t index) { push_segment({Segment::Kind::Index, index, 0}); }
  void push_unknown() { push_segment({Segment::Kind::Unknown, 0, 0}); }
  void pop_path() {
    if (path_size_ > kPathCapacity) {
      --path_size_;
      return;
    }
    if (path_[path_size_ - 1].kind == Segment::Kind::OwnedKey) owned_keys_.pop_back();
    --path_size_;
  }

  // ---- scalars: call after peek() has shown the value's first byte.
  // At '"': the unescaped, validated text.
  bool read_string(std::string& out);
  // At '"': a view of the text, into the input when it holds no escape,
  // otherwise into a buffer of the reader valid until the next string read.
  bool read_string_view(std::string_view& out);
  // At '-' or a digit.
  bool read_number(Number& out);
  // The same reading and failures for a caller that converts the text
  // itself (to_f32): `out.f` is left 0 where the text alone shows that the
  // double conversion cannot fail (no exponent, under 300 bytes).
  bool read_number_text(Number& out);
  // After the first letter of null/true/false has been consumed: the rest.
  bool read_ident(std::string_view rest);
  // Reads `null` when it is next; returns false only on failure.
  bool read_null_if_present(bool& was_null);

  // ---- whole values
  // Well-formed structure only; no nesting limit, strings and numbers are
  // not decoded.
  bool skip_value();
  // Fully validated like read_value (nesting limit, strings, numbers, path),
  // but nothing is built.
  bool check_value();
  // The generic value; a key given twice in one object keeps the later value.
  bool read_value(Value& out);

  // ---- containers
  // At '[' or '{': checks the nesting limit and consumes the bracket.
  bool enter();
  void leave() { ++remaining_depth_; }
  // Walks an object's members. Start with first = true. On success `has`
  // tells whether a key was read (into `key`; the view is valid until the
  // next key is read); when false, the closing brace is next (not consumed).
  bool next_key(bool& first, std::string_view& key, bool& has);
  bool colon();
  // Consumes the closing brace that next_key() has seen.
  void end_object() { ++pos_; }
  // Walks an array's elements. On success `has` tells whether an element
  // follows; when false, the closing bracket is next (not consumed).
  bool next_element(bool& first, bool& has);
  // Consumes the closing bracket that next_element() has seen.
  void end_array() { ++pos_; }
  // Ends an array of which every expected element has been read: a further
  // element is "trailing characters" ("trailing comma" when only the
  // closing bracket follows the comma).
  bool close_array();

 private:
  // Keys are offsets into the input, or (OwnedKey) positions in
  // owned_keys_ for keys that had escapes.
  struct Segment {
    enum class Kind : std::uint8_t { Key, OwnedKey, Index, Unknown };
    Kind kind;
    std::size_t index;
    std::size_t length;
  };

  // Each open array or object holds one segment at a time, and opening
  // them is limited, so the path fits a fixed stack. Segments beyond it
  // (never reached through the nesting limit) are counted, not stored.
  static constexpr std::size_t kPathCapacity = kNestingLimit + 8;
  void push_owned_key(std::string_view key);
  void push_segment(const Segment& s) {
    if (path_size_ < kPathCapacity) path_[path_size_] = s;
    ++path_size_;
  }

  static bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

  bool make_error(Error::Category cat, std::string message, std::size_t index);
  std::string path_string(bool& unknown_only) const;

  // Scans and validates a string body (after the opening quote). A body
  // without escapes is returned in `result` as a view into the input; one
  // with escapes is unescaped into *out (when given) and `result` views it.
  bool scan_string(std::string* out, std::string_view* result);
  bool find_run_end();
  bool read_short_plain(std::string_view& text);
  int parse_escape(char* dst);
  int parse_unicode_escape(char* dst);
  bool decode_hex(std::uint16_t& out);
  bool skip_string();
  bool scan_number(std::string_view& text, bool& is_integer);
  bool read_number_as(Number& out, bool always_f64);
  bool check_value_at(int c);

  const char* in_;
  std::size_t end_;
  std::size_t pos_ = 0;
  int remaining_depth_ = kNestingLimit;
  bool failed_ = false;
  Error error_;
  Segment path_[kPathCapacity];
  std::size_t path_size_ = 0;
  std::vector<std::string> owned_keys_;
  std::string scratch_;
  std::string key_scratch_;
  std::string skip_stack_;
};

// Reads one whole document into a generic value: exactly one value with
// optional whitespace around it.
Result<Value, Error> parse(std::string_view text);

}  // namespace vellgard::platform::json
