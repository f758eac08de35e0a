#include "intent/intent.hpp"

#include <unicode/ucasemap.h>

#include <bit>
#include <cstring>
#include <memory>
#include <ostream>

#include "platform/text/text.hpp"

namespace vellgard::intent {
namespace {

// ---- names

struct CaseMapCloser {
  void operator()(UCaseMap* m) const { ucasemap_close(m); }
};

// Full Unicode upper-casing in the root locale ("" rather than NULL, which
// would follow LANG: under tr_TR, i would become a dotted capital I).
// Non-ASCII names are rare (a model's reply), so this path may be slow; a
// failure of ICU leaves the text unchanged, which then matches no name.
std::string unicode_upper(std::string_view s) {
  static const std::unique_ptr<UCaseMap, CaseMapCloser> map = [] {
    UErrorCode err = U_ZERO_ERROR;
    UCaseMap* m = ucasemap_open("", 0, &err);
    return std::unique_ptr<UCaseMap, CaseMapCloser>(U_SUCCESS(err) ? m : nullptr);
  }();
  if (map == nullptr || s.size() > static_cast<std::size_t>(INT32_MAX / 3)) return std::string(s);
  std::string out(s.size() * 3, '\0');  // no code point grows more than three times in UTF-8
  UErrorCode err = U_ZERO_ERROR;
  const int32_t len = ucasemap_utf8ToUpper(map.get(), out.data(), static_cast<int32_t>(out.size()), s.data(),
                                           static_cast<int32_t>(s.size()), &err);
  if (U_FAILURE(err)) return std::string(s);
  out.resize(static_cast<std::size_t>(len));
  return out;
}

bool is_ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// ---- keyword lists, in test order

struct Row {
  Intent intent;
  float confidence;
  std::string_view reasoning;
  std::span<const std::string_view> keywords;
};

constexpr std::string_view kShellKeywords[] = {
    "list the",   "show files", "ls ",      "dir ", "find ",  "grep ",   "count files", "how many",
    "search for", "look for",   "run ",     "execute ", "build", "compile", "test"};
constexpr std::string_view kMetaKeywords[] = {"who are you", "what are you",      "about you",
                                              "your name",   "your capabilities", "limitations"};
constexpr std::string_view kSimpleCodeKeywords[] = {"fix ",      "error in",   "syntax",    "regex",
                                                    "how do i ", "what is the ", "what does", "help me ",
                                                    "one-liner", "shorten",    "simplify"};
constexpr std::string_view kDebugKeywords[] = {"error",     "exception",   "stack trace", "crash", "bug",
                                               "failed to", "not working", "why is it",   "debug"};
constexpr std::string_view kVisionKeywords[] = {"screenshot",   "image",        "picture", "photo",
                                                "diagram",      "look at this", "see attached", "see the"};
constexpr std::string_view kReviewKeywords[] = {"review",  "audit",  "security", "performance",
                                                "analyze", "check ", "assess",   "evaluate"};
constexpr std::string_view kArchitectureKeywords[] = {"design",  "refactor", "architecture", "improve",  "restructure",
                                                      "pattern", "new feature", "implement", "plan "};
constexpr std::string_view kExplorationKeywords[] = {"how does",   "how does this work", "where is", "find where",
                                                     "understand", "explain",            "document", "show me the"};

constexpr Row kRows[] = {
    {Intent::Shell, 0.8f, "Matched shell-related keywords", kShellKeywords},
    {Intent::Meta, 0.9f, "Matched meta-question keywords", kMetaKeywords},
    {Intent::SimpleCode, 0.7f, "Matched simple code keywords", kSimpleCodeKeywords},
    {Intent::Debug, 0.75f, "Matched debug/error keywords", kDebugKeywords},
    {Intent::Vision, 0.8f, "Matched vision-related keywords", kVisionKeywords},
    {Intent::Review, 0.7f, "Matched review/analysis keywords", kReviewKeywords},
    {Intent::Architecture, 0.7f, "Matched architecture/design keywords", kArchitectureKeywords},
    {Intent::Exploration, 0.7f, "Matched exploration/understanding keywords", kExplorationKeywords},
};
constexpr std::size_t kRowCount = std::size(kRows);

constexpr std::size_t count_keywords() {
  std::size_t n = 0;
  for (const Row& row : kRows) n += row.keywords.size();
  return n;
}
constexpr std::size_t kKeywordCount = count_keywords();

// ---- the search
//
// Testing each keyword with its own substring search would scan the text
// once per keyword (74 times). Instead one pass looks at every position once
// and finds all keywords that start there: a bit map of the hashed
// three-byte starts of all keywords rejects nearly every position with one
// load (a position that passes is rare, so the branch is well predicted);
// at the rest, the sets of keywords whose first, second and third bytes
// match are intersected, and the candidates left are compared in full.
// Keywords are numbered in table order, so the lowest candidate belongs to
// the earliest row; once a row has a hit only earlier rows remain worth
// looking for, and a hit of the first row ends the pass. The result is that
// of the searches in table order.

// A set of keywords, one bit per keyword in table order.
struct KeywordSet {
  std::uint64_t words[2] = {0, 0};

  constexpr void add(std::size_t k) { words[k / 64] |= std::uint64_t{1} << (k % 64); }
  constexpr void remove(std::size_t k) { words[k / 64] &= ~(std::uint64_t{1} << (k % 64)); }
  constexpr bool any() const { return (words[0] | words[1]) != 0; }
  constexpr std::size_t lowest() const {
    return words[0] != 0 ? static_cast<std::size_t>(std::countr_zero(words[0]))
                         : 64 + static_cast<std::size_t>(std::countr_zero(words[1]));
  }
  friend constexpr KeywordSet operator&(const KeywordSet& a, const KeywordSet& b) {
    KeywordSet r;
    r.words[0] = a.words[0] & b.words[0];
    r.words[1] = a.words[1] & b.words[1];
    return r;
  }
};
static_assert(kKeywordCount <= 128);

constexpr std::size_t kPrefixBytes = 3;

// The three bytes b0 b1 b2 as one number, laid out as a four-byte load at b0
// gives them once its fourth byte is masked off (kThreeBytes).
constexpr std::uint32_t three_bytes(unsigned char b0, unsigned char b1, unsigned char b2) {
  if constexpr (std::endian::native == std::endian::little) {
    return std::uint32_t{b0} | std::uint32_t{b1} << 8 | std::uint32_t{b2} << 16;
  } else {
    return std::uint32_t{b0} << 24 | std::uint32_t{b1} << 16 | std::uint32_t{b2} << 8;
  }
}
constexpr std::uint32_t kThreeBytes = three_bytes(0xFF, 0xFF, 0xFF);

// A multiplicative hash of three bytes to 16 bits.
constexpr std::uint32_t start_hash(std::uint32_t three) { return (three * 0x9E3779B1u) >> 16; }

struct Matcher {
  // Bit start_hash(three_bytes(b0, b1, b2)) is set when some keyword starts
  // with those three bytes.
  std::array<std::uint64_t, 65536 / 64> starts{};
  // by_byte[i][b]: the keywords whose byte i is b.
  std::array<std::array<KeywordSet, 256>, kPrefixBytes> by_byte{};
  std::array<std::string_view, kKeywordCount> keyword{};
  std::array<std::uint8_t, kKeywordCount> row{};
  // earlier_rows[r]: the keywords of the rows before r.
  std::array<KeywordSet, kRowCount> earlier_rows{};
};

constexpr Matcher build_matcher() {
  Matcher m;
  std::size_t k = 0;
  for (std::size_t r = 0; r < kRowCount; ++r) {
    for (std::size_t later = r + 1; later < kRowCount; ++later) {
      for (std::size_t j = 0; j < kRows[r].keywords.size(); ++j) m.earlier_rows[later].add(k + j);
    }
    for (const std::string_view kw : kRows[r].keywords) {
      if (kw.size() < kPrefixBytes) throw "every keyword needs at least three bytes";
      const auto byte = [&kw](std::size_t i) { return static_cast<unsigned char>(kw[i]); };
      const std::uint32_t start = start_hash(three_bytes(byte(0), byte(1), byte(2)));
      m.starts[start / 64] |= std::uint64_t{1} << (start % 64);
      for (std::size_t i = 0; i < kPrefixBytes; ++i) m.by_byte[i][byte(i)].add(k);
      m.keyword[k] = kw;
      m.row[k] = static_cast<std::uint8_t>(r);
      ++k;
    }
  }
  return m;
}

constexpr Matcher kMatcher = build_matcher();

constexpr KeywordSet all_keywords() {
  KeywordSet s;
  for (std::size_t k = 0; k < kKeywordCount; ++k) s.add(k);
  return s;
}

// The earliest row with a keyword in `text`, or kRowCount when none occurs.
std::size_t first_matching_row(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t best = kRowCount;
  KeywordSet wanted = all_keywords();
  for (std::size_t i = 0; i + kPrefixBytes <= n; ++i) {
    std::uint32_t three;
    if (i + sizeof three <= n) {
      std::memcpy(&three, p + i, sizeof three);
      three &= kThreeBytes;
    } else {
      three = three_bytes(p[i], p[i + 1], p[i + 2]);
    }
    const std::uint32_t start = start_hash(three);
    if ((kMatcher.starts[start / 64] >> (start % 64) & 1) == 0) continue;
    KeywordSet candidates = kMatcher.by_byte[0][p[i]] & kMatcher.by_byte[1][p[i + 1]] &
                            kMatcher.by_byte[2][p[i + 2]] & wanted;
    while (candidates.any()) {
      const std::size_t k = candidates.lowest();
      const std::string_view kw = kMatcher.keyword[k];
      if (kw.size() <= n - i &&
          std::memcmp(p + i + kPrefixBytes, kw.data() + kPrefixBytes, kw.size() - kPrefixBytes) == 0) {
        best = kMatcher.row[k];
        if (best == 0) return best;
        // The remaining candidates are of this row or later ones.
        wanted = wanted & kMatcher.earlier_rows[best];
        break;
      }
      candidates.remove(k);
    }
  }
  return best;
}

// The searched text of the lower-cased copy of a content. For a part list
// the joined text is lower-cased rather than each part: the line feed that
// joins them is neither cased nor case-ignorable, so no lower-casing context
// reaches across it and the two give the same text, with one copy instead
// of one per part.
std::string lowered_text(const types::MessageContent& content) {
  if (const auto* s = std::get_if<std::string>(&content.value)) return platform::text::to_lower(*s);
  return platform::text::to_lower(content.text());
}

bool is_empty(const types::MessageContent& content) {
  if (const auto* s = std::get_if<std::string>(&content.value)) return s->empty();
  return std::get<std::vector<types::ContentPart>>(content.value).empty();
}

IntentClassification unknown(std::string_view reasoning) {
  return IntentClassification{Intent::Unknown, 0.3f, std::string(reasoning), std::nullopt};
}

}  // namespace

Intent Intent::from_name(std::string_view name) {
  // The longest name; ASCII keeps its length when upper-cased.
  constexpr std::size_t kLongestName = 12;
  std::string upper;
  if (is_ascii(name)) {
    if (name.size() > kLongestName) return Unknown;
    upper = ascii_upper(name);
  } else {
    upper = unicode_upper(name);
  }
  if (upper == "SIMPLECODE") return SimpleCode;
  for (std::size_t i = 0; i < kCount; ++i) {
    if (i != Unknown && upper == kNames[i]) return static_cast<Value>(i);
  }
  return Unknown;
}

std::ostream& operator<<(std::ostream& os, Intent intent) { return os << intent.name(); }

IntentClassification classify_fast(std::span<const types::ChatMessage> messages) {
  constexpr std::string_view kNoUserMessage = "No user message found";
  const types::ChatMessage* latest = nullptr;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->role == types::Role::User) {
      latest = &*it;
      break;
    }
  }
  // An empty lower-cased copy is an empty original: lower-casing never
  // empties a text, and part lists keep their parts.
  if (latest == nullptr || is_empty(latest->content)) return unknown(kNoUserMessage);

  const std::size_t row = first_matching_row(lowered_text(latest->content));
  if (row == kRowCount) return unknown("No patterns matched, using default");
  const Row& hit = kRows[row];
  return IntentClassification{hit.intent, hit.confidence, std::string(hit.reasoning), std::nullopt};
}

}  // namespace vellgard::intent
