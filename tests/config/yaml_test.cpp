/*
 * Tests parse_config_yaml, which the cases show reading a document in two ways. A direct reading
 * skips unknown keys without reading them. A tree reading takes over when the direct one refuses,
 * as it does for the "cache: ~" that kForceTree appends. Value cases check fields through a
 * lambda; error cases compare the whole debug text of YamlError, so message wording, key paths and
 * line and column positions all count.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "config/yaml.hpp"
#include "config/yaml_internal.hpp"

namespace vellgard::config {
namespace {

// "cache: ~" is refused by the direct reading, so appending it makes the
// tree reading decide the outcome of an otherwise valid document.
constexpr const char* kForceTree = "cache: ~\n";

// "<parsed>" matches no expected debug text, so a document that wrongly parses fails the
// comparison.
std::string error_of(const std::string& text) {
  auto r = parse_config_yaml(text);
  if (r) return "<parsed>";
  return r.error().debug();
}

Config parsed(const std::string& text) {
  auto r = parse_config_yaml(text);
  // EXPECT rather than ASSERT, because ASSERT cannot return from a helper that returns a value.
  // Returning Config{} on failure lets the calling test go on and report its own mismatches.
  EXPECT_TRUE(r.has_value()) << text << "\n" << (r ? "" : r.error().debug());
  return r ? *r : Config{};
}

TEST(YamlDocument, EmptyAndNullDocumentsGiveTheBuiltInConfiguration) {
  // Blank text, comments alone, bare document markers, an empty mapping, both null spellings and
  // the accepted 1.1 and 1.2 directives all count as a document with no configuration.
  for (const char* text : {"", "\n\n", "# only a comment\n\n  # another\n", "---\n", "---\n...\n", "{}", "~", "null",
                           "%YAML 1.1\n---\n", "# c\n%YAML 1.2\n--- ~\n"}) {
    EXPECT_EQ(parsed(text), Config::built_in()) << text;
  }
  // The built-in list holds "rm"; the next test shows that "rm" is not the per-key default.
  EXPECT_EQ(Config::built_in().tool_execution.require_confirmation_for, std::vector<std::string>{"rm"});
}

TEST(YamlDocument, SectionGivenEmptyTakesPerKeyDefaults) {
  // A tool-execution section that is present but silent has no "rm".
  for (const char* text : {"tool-execution:\n", "tool-execution: {}\n", "tool-execution: ~\n"}) {
    // A section that is present but empty, {} or null takes ToolExecutionConfig{} rather than the
    // built-in section, so the "rm" entry disappears.
    Config c = parsed(text);
    EXPECT_TRUE(c.tool_execution.require_confirmation_for.empty()) << text;
    EXPECT_EQ(c.tool_execution, ToolExecutionConfig{}) << text;
    Config expected = Config::built_in();
    expected.tool_execution = ToolExecutionConfig{};
    EXPECT_EQ(c, expected) << text;
  }
  // Giving one key leaves the other keys of that section at their per-key defaults: eleven allowed
  // commands, a 30 second timeout and 65536 output bytes.
  Config c = parsed("tool-execution:\n  enabled: false\n");
  EXPECT_FALSE(c.tool_execution.enabled);
  EXPECT_TRUE(c.tool_execution.require_confirmation_for.empty());
  EXPECT_EQ(c.tool_execution.allowed_commands.size(), 11u);
  EXPECT_EQ(c.tool_execution.allowed_commands[9], "cargo");
  EXPECT_EQ(c.tool_execution.command_timeout_sec, 30u);
  EXPECT_EQ(c.tool_execution.max_output_bytes, 65536u);
  // A section that is not named keeps its own section default.
  EXPECT_EQ(c.server, ServerConfig::section_default());
}

TEST(YamlDocument, NullSectionGoesThroughTheTreeAndKeepsTheRest) {
  // The null server section sends the document to the tree reading, which still reads the llm keys
  // given beside it; the null section itself becomes ServerConfig{}.
  Config c = parsed("server: ~\nllm:\n  model: m\n  top-k: 7\n");
  EXPECT_EQ(c.server, ServerConfig{});
  EXPECT_EQ(c.llm.model, "m");
  EXPECT_EQ(c.llm.top_k, 7u);
}

// One value case: a label for SCOPED_TRACE, the document text, and the checks to run on the parsed
// Config.
struct ValueCase {
  const char* name;
  std::string text;
  std::function<void(const Config&)> check;
};

TEST(YamlValues, ScalarFormsAndKeyRules) {
  const ValueCase cases[] = {
      {"flags true", "text-compression:\n  include-timestamps: yes\nserver:\n  sanitize-tools: On\nrouting:\n"
                     "  uncertain-fallback-to-remote: TRUE\n",
       [](const Config& c) {
         // yes, On and TRUE are all read as true for flags.
         EXPECT_TRUE(c.text_compression.include_timestamps);
         EXPECT_TRUE(c.server.sanitize_tools);
         EXPECT_TRUE(c.routing.uncertain_fallback_to_remote);
       }},
      {"flags y/n/OFF", "server:\n  sanitize-tools: y\ncache:\n  enabled: n\n  image-hash-cache: OFF\n",
       [](const Config& c) {
         // The one-letter forms y and n also count as flags, and OFF in capitals is false.
         EXPECT_TRUE(c.server.sanitize_tools);
         EXPECT_FALSE(c.cache.enabled);
         EXPECT_FALSE(c.cache.image_hash_cache);
       }},
      {"integer prefixes", "server:\n  upstream-timeout-secs: 0x78\nllm:\n  top-k: 0o17\n  timeout-secs: 0b101\n"
                           "  max-context: +5\n",
       [](const Config& c) {
         // 0x78 is 120, 0o17 is 15, 0b101 is 5 and +5 is 5, so hexadecimal, octal, binary and
         // signed forms all reach the unsigned fields.
         EXPECT_EQ(c.server.upstream_timeout_secs, 120u);
         EXPECT_EQ(c.llm.top_k, 15u);
         EXPECT_EQ(c.llm.timeout_secs, 5u);
         EXPECT_EQ(c.llm.max_context, 5u);
       }},
      {"u64 maximum", "server:\n  upstream-timeout-secs: 18446744073709551615\n",
       [](const Config& c) { EXPECT_EQ(c.server.upstream_timeout_secs, UINT64_MAX); }},
      {"floats", "routing:\n  confidence-threshold: 1\nllm:\n  temperature: .Inf\n  top-p: -.inf\n"
                 "  repeat-penalty: .NaN\ncache:\n  similarity-threshold: 2.5e-1\n",
       [](const Config& c) {
         // An integer is accepted for a float field; .Inf and -.inf give infinities of each sign,
         // .NaN gives NaN, and 2.5e-1 gives 0.25.
         EXPECT_EQ(c.routing.confidence_threshold, 1.0f);
         EXPECT_TRUE(std::isinf(c.llm.temperature) && c.llm.temperature > 0);
         EXPECT_TRUE(std::isinf(c.llm.top_p) && c.llm.top_p < 0);
         EXPECT_TRUE(std::isnan(c.llm.repeat_penalty));
         EXPECT_EQ(c.cache.similarity_threshold, 0.25f);
       }},
      {"any scalar is a text", "server:\n  bind: 8080\n  upstream-url: ~\nllm:\n  model: yes\n",
       [](const Config& c) {
         // In the direct reading, a text field keeps any scalar as written: 8080 becomes "8080", ~
         // stays "~" rather than null, and yes stays "yes". The tree reading refuses a number
         // here, as a later error case shows.
         EXPECT_EQ(c.server.bind, "8080");
         EXPECT_EQ(c.server.upstream_url, "~");
         EXPECT_EQ(c.llm.model, "yes");
       }},
      {"optional text", "logging:\n  file: \"null\"\n",
       [](const Config& c) { EXPECT_EQ(c.logging.file, std::optional<std::string>("null")); }},
      {"optional text null forms", "logging:\n  file:\n  level: debug\n",
       [](const Config& c) {
         // An empty value leaves the optional file unset, and the logging keys that are not given
         // keep their defaults.
         EXPECT_FALSE(c.logging.file);
         EXPECT_EQ(c.logging.level, "debug");
         EXPECT_EQ(c.logging.format, "pretty");
         EXPECT_TRUE(c.logging.include_request_id);
       }},
      {"optional text ~", "logging:\n  file: ~\n", [](const Config& c) { EXPECT_FALSE(c.logging.file); }},
      {"optional text null", "logging:\n  file: null\n", [](const Config& c) { EXPECT_FALSE(c.logging.file); }},
      {"optional text null in the tree", "logging:\n  file: NULL\n" + std::string(kForceTree),
       [](const Config& c) { EXPECT_FALSE(c.logging.file); }},
      {"file given", "logging:\n  file: vg.log\n",
       [](const Config& c) {
         EXPECT_EQ(c.logging.file, std::optional<std::string>("vg.log"));
         EXPECT_EQ(c.logging.level, "info");
       }},
      {"empty list stays empty", "routing:\n  fast-local-intents: []\n  local-only-intents:\n",
       [](const Config& c) {
         // An empty flow list and an empty value both give an empty list, not the default list.
         EXPECT_TRUE(c.routing.fast_local_intents.empty());
         EXPECT_TRUE(c.routing.local_only_intents.empty());
       }},
      {"list replaces the default whole", "image-pipeline:\n  ignored-directories:\n    - vendor\n    - 12\n",
       [](const Config& c) {
         // The given list replaces the default list whole, and the number 12 is kept as the text
         // "12".
         EXPECT_EQ(c.image_pipeline.ignored_directories, (std::vector<std::string>{"vendor", "12"}));
       }},
      {"keys in another spelling are skipped",
       "routing:\n  confidence_threshold: 0.1\n  Confidence-Threshold: 0.2\nserver:\n  Bind: x\n  upstream_url: y\n",
       [](const Config& c) { EXPECT_EQ(c, Config::built_in()); }},
      {"unknown keys skipped whatever their value",
       "extra: 1\nmore: [1, {a: b}]\nnested: {a: {b: [c]}}\nserver:\n  other: [x]\n  bind: b\n  deep: {x: {y: 1}}\n",
       [](const Config& c) { EXPECT_EQ(c.server.bind, "b"); }},
      {"unknown value may repeat keys and nest deeply",
       "extra:\n  a: 1\n  a: 2\nserver:\n  junk: " + std::string(200, '[') + std::string(200, ']') + "\n  bind: z\n",
       [](const Config& c) { EXPECT_EQ(c.server.bind, "z"); }},
      {"same key in two sections", "cache:\n  enabled: false\nimage-pipeline:\n  enabled: false\n",
       [](const Config& c) {
         // The key enabled is read separately under cache and under image-pipeline.
         EXPECT_FALSE(c.cache.enabled);
         EXPECT_FALSE(c.image_pipeline.enabled);
       }},
      {"aliases for a list, a section, a value and a key",
       "x: &l [A, B]\ny: &s {bind: q, upstream-url: u}\nz: &k model\nv: &v 9\nrouting:\n  fast-local-intents: *l\n"
       "server: *s\nllm:\n  *k : m\n  top-k: *v\n",
       [](const Config& c) {
         // Anchors may stand for a list, a whole section, a scalar value or a key; *k in key
         // position reads as model.
         EXPECT_EQ(c.routing.fast_local_intents, (std::vector<std::string>{"A", "B"}));
         EXPECT_EQ(c.server.bind, "q");
         EXPECT_EQ(c.server.upstream_url, "u");
         EXPECT_EQ(c.llm.model, "m");
         EXPECT_EQ(c.llm.top_k, 9u);
       }},
      {"merge key is skipped by the direct reading", "base: &b\n  bind: a\nserver:\n  <<: *b\n",
       [](const Config& c) { EXPECT_EQ(c.server.bind, default_bind()); }},
      {"merge key applies in the tree reading", "base: &b\n  bind: a\nserver:\n  <<: *b\n" + std::string(kForceTree),
       [](const Config& c) {
         // In the tree reading, the merge key copies bind from the anchored mapping, and the
         // appended cache: ~ leaves CacheConfig{}.
         EXPECT_EQ(c.server.bind, "a");
         EXPECT_EQ(c.cache, CacheConfig{});
       }},
      {"later mapping of a merge sequence wins",
       "a: &a {bind: one, upstream-url: ua}\nb: &b {bind: two}\nserver:\n  <<: [*a, *b]\n" + std::string(kForceTree),
       [](const Config& c) {
         // bind comes from *b, the later mapping of the merge list, while upstream-url, given only
         // in *a, still comes from *a.
         EXPECT_EQ(c.server.bind, "two");
         EXPECT_EQ(c.server.upstream_url, "ua");
       }},
      {"holding mapping wins over merges",
       "a: &a {bind: one}\nb: &b {bind: two}\nserver:\n  bind: own\n  <<: [*a, *b]\n" + std::string(kForceTree),
       [](const Config& c) { EXPECT_EQ(c.server.bind, "own"); }},
      {"nested merges", "a: &a {bind: deep}\nb: &b {<<: *a}\nserver: {<<: *b}\n" + std::string(kForceTree),
       [](const Config& c) { EXPECT_EQ(c.server.bind, "deep"); }},
      {"whole sections merged at the top", "base: &b {server: {bind: t}}\n<<: *b\n" + std::string(kForceTree),
       [](const Config& c) { EXPECT_EQ(c.server.bind, "t"); }},
      {"custom tags are read as the node they tag", "server: !rec\n  bind: !t x\n" + std::string(kForceTree),
       [](const Config& c) { EXPECT_EQ(c.server.bind, "x"); }},
      {"exactly 128 levels of nesting", "extra: " + std::string(127, '[') + std::string(127, ']') + "\n" + kForceTree,
       [](const Config& c) { EXPECT_EQ(c, [] { Config e; e.cache = CacheConfig{}; return e; }()); }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // parsed runs inside the trace scope, so a failure reported inside parsed is also labelled
    // with the case name.
    tc.check(parsed(tc.text));
  }
}

struct ErrorCase {
  const char* name;
  std::string text;
  std::string debug;
};

// These messages read "invalid type" when the node is of another kind, and "invalid value" when a
// number is out of range for its field. Both forms carry the value found and the type expected.
TEST(YamlErrors, DebugTextsOfTheTreeReading) {
  const ErrorCase cases[] = {
      {"document is a list", "- a\n", R"~(Error("invalid type: sequence, expected struct Config"))~"},
      {"document is an empty string", "\"\"\n", R"~(Error("invalid type: string \"\", expected struct Config"))~"},
      {"document is a number", "5\n", R"~(Error("invalid type: integer `5`, expected struct Config"))~"},
      {"u8 out of range", "image-pipeline:\n  jpeg-quality: 300\n", R"~(Error("invalid value: integer `300`, expected u8"))~"},
      {"u8 above 255 by one", "image-pipeline:\n  jpeg-quality: 256\n",
       R"~(Error("invalid value: integer `256`, expected u8"))~"},
      {"negative u8", "image-pipeline:\n  jpeg-quality: -1\n", R"~(Error("invalid value: integer `-1`, expected u8"))~"},
      {"negative u32", "llm:\n  top-k: -1\n", R"~(Error("invalid value: integer `-1`, expected u32"))~"},
      {"u32 overflow", "llm:\n  top-k: 4294967296\n", R"~(Error("invalid value: integer `4294967296`, expected u32"))~"},
      {"float for usize", "llm:\n  max-context: 1.5\n", R"~(Error("invalid type: floating point `1.5`, expected usize"))~"},
      {"whole float for usize", "text-compression:\n  max-diff-hunks: 2.0\n",
       R"~(Error("invalid type: floating point `2.0`, expected usize"))~"},
      {"string for u64", "server:\n  upstream-timeout-secs: abc\n",
       R"~(Error("invalid type: string \"abc\", expected u64"))~"},
      {"null for u32", "image-pipeline:\n  max-dimension:\n", R"~(Error("invalid type: unit value, expected u32"))~"},
      {"bool for f32", "llm:\n  temperature: yes\n", R"~(Error("invalid type: boolean `true`, expected f32"))~"},
      {"integer for flag", "cache:\n  enabled: 1\n", R"~(Error("invalid type: integer `1`, expected a boolean"))~"},
      {"quoted true for flag", "cache:\n  enabled: \"true\"\n",
       R"~(Error("invalid type: string \"true\", expected a boolean"))~"},
      {"section is a list", "server:\n  - a\n", R"~(Error("invalid type: sequence, expected struct ServerConfig"))~"},
      {"section is a text", "logging: abc\n", R"~(Error("invalid type: string \"abc\", expected struct LoggingConfig"))~"},
      {"section is an empty string", "tool-execution: ''\n",
       R"~(Error("invalid type: string \"\", expected struct ToolExecutionConfig"))~"},
      {"list is a map", "routing:\n  fast-local-intents: {a: 1}\n", R"~(Error("invalid type: map, expected a sequence"))~"},
      {"list is a text", "routing:\n  fast-local-intents: SHELL\n",
       R"~(Error("invalid type: string \"SHELL\", expected a sequence"))~"},
      {"text is a list", "server:\n  bind: [a]\n", R"~(Error("invalid type: sequence, expected a string"))~"},
      {"texts must be strings in the tree", "llm:\n  model: 123\n" + std::string(kForceTree),
       R"~(Error("invalid type: integer `123`, expected a string"))~"},
      {"list items must be strings in the tree", "routing:\n  fast-local-intents: [SHELL, 1]\n" + std::string(kForceTree),
       R"~(Error("invalid type: integer `1`, expected a string"))~"},
      {"optional text given a number in the tree", "logging:\n  file: 5\n" + std::string(kForceTree),
       R"~(Error("invalid type: integer `5`, expected a string"))~"},
      {"number key at the top", "1: a\n" + std::string(kForceTree),
       R"~(Error("invalid type: integer `1`, expected field identifier"))~"},
      {"bool key in a section", "server:\n  true: a\n" + std::string(kForceTree),
       R"~(Error("invalid type: boolean `true`, expected field identifier"))~"},
      {"mapping key", "? {a: 1}\n: b\n", R"~(Error("invalid type: map, expected field identifier"))~"},
      {"text escaped in the message", "llm:\n  top-k: \"a\\\"b\\n\"\n",
       R"~(Error("invalid type: string \"a\\\"b\\n\", expected u32"))~"},
  };
  // The case name goes into the failure message, since these loops set no trace scope.
  for (const auto& tc : cases) {
    EXPECT_EQ(error_of(tc.text), tc.debug) << tc.name;
  }
}

// Both positions are the 1-based line and column of the key. A key inside a section, an unknown
// value or a list has its path in front (server, extra.a, extra[0]); a key at the top has none.
// String keys are quoted, numbers are bare, booleans are in backticks, and any null key is a "null
// key".
TEST(YamlErrors, RepeatedKeysCarryBothPositions) {
  // In "  - {k: 1, k: 2}", the first k is at column 6 and the second at column 12. A key given by
  // an alias is reported at the alias node's own position.
  const ErrorCase cases[] = {
      {"in a section", "server:\n  bind: a\n  bind: b\n",
       R"~(Error("server: duplicate entry with key \"bind\" (first defined at line 2 column 3)", line: 3, column: 3))~"},
      {"two sections", "server: {}\nllm: {}\nserver: {}\n",
       R"~(Error("duplicate entry with key \"server\" (first defined at line 1 column 1)", line: 3, column: 1))~"},
      {"unknown key", "extra: 1\nextra: 2\n",
       R"~(Error("duplicate entry with key \"extra\" (first defined at line 1 column 1)", line: 2, column: 1))~"},
      {"number key", "7: a\n7: b\n",
       R"~(Error("duplicate entry with key 7 (first defined at line 1 column 1)", line: 2, column: 1))~"},
      {"boolean key", "true: a\ntrue: b\n",
       R"~(Error("duplicate entry with key `true` (first defined at line 1 column 1)", line: 2, column: 1))~"},
      {"null keys of two spellings", "~: a\nnull: b\n" + std::string(kForceTree),
       R"~(Error("duplicate entry with null key (first defined at line 1 column 1)", line: 2, column: 1))~"},
      {"inside an unknown value, once the tree reads it", "extra:\n  a:\n    b: 1\n    b: 2\n" + std::string(kForceTree),
       R"~(Error("extra.a: duplicate entry with key \"b\" (first defined at line 3 column 5)", line: 4, column: 5))~"},
      {"inside a list", "extra:\n  - {k: 1, k: 2}\n" + std::string(kForceTree),
       R"~(Error("extra[0]: duplicate entry with key \"k\" (first defined at line 2 column 6)", line: 2, column: 12))~"},
      {"repeated through an alias", "server:\n  &k bind: a\n  *k : b\n",
       R"~(Error("server: duplicate entry with key \"bind\" (first defined at line 2 column 3)", line: 3, column: 3))~"},
      {"first given by an alias", "z: &k bind\nserver:\n  *k : a\n  bind: b\n",
       R"~(Error("server: duplicate entry with key \"bind\" (first defined at line 3 column 3)", line: 4, column: 3))~"},
      {"float key", "1.0: a\n1.0: b\n",
       R"~(Error("duplicate entry with key 1.0 (first defined at line 1 column 1)", line: 2, column: 1))~"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(error_of(tc.text), tc.debug) << tc.name;
  }
}

// Of the %YAML directives, only versions 1.1 and 1.2 were accepted above; 2.0, 1.3 and a malformed
// version are refused, even after comments.
TEST(YamlErrors, ParsingFailures) {
  // Column 9 of "server: *nope" and column 12 of "extra: [a, *nope]" are the asterisks, so an
  // alias is checked even inside a skipped value. "extra: " is 7 characters, so column 135 is the
  // 128th bracket. In "extra: &a [*a]", column 12 is the alias.
  const ErrorCase cases[] = {
      {"refused directive", "%YAML 2.0\n---\nserver: {}\n", R"~(Error("invalid %YAML directive"))~"},
      {"directive after comments", "# c\n\n%YAML 1.3\n---\n", R"~(Error("invalid %YAML directive"))~"},
      {"malformed directive", "%YAML one\n---\n", R"~(Error("invalid %YAML directive"))~"},
      {"second document", "server: {}\n---\nllm: {}\n",
       R"~(Error("deserializing from YAML containing more than one document is not supported"))~"},
      {"undefined alias", "server: *nope\n", R"~(Error("reference to non existing anchor [nope]", line: 1, column: 9))~"},
      {"undefined alias in a skipped value", "extra: [a, *nope]\n",
       R"~(Error("reference to non existing anchor [nope]", line: 1, column: 12))~"},
      {"nesting beyond 128", "extra: " + std::string(128, '[') + std::string(128, ']') + "\n" + kForceTree,
       R"~(Error("recursion limit exceeded", line: 1, column: 135))~"},
      {"recursive alias", "extra: &a [*a]\n" + std::string(kForceTree),
       R"~(Error("recursion limit exceeded", line: 1, column: 12))~"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(error_of(tc.text), tc.debug) << tc.name;
  }
}

// The parser stops at its own nesting bound, so a text of brackets far too
// deep ends at the 129th level with the nesting error, not at an event
// budget after the whole text has been scanned.
TEST(YamlErrors, DeepNestingIsRefusedAtTheLimit) {
  // Builds n opening brackets followed by n closing ones.
  const auto brackets = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  // With no enclosing mapping, column 129 is the 129th bracket. After the 6 characters of "junk:
  // ", column 134 is the 128th bracket, which is the 129th level once the top mapping is counted.
  const ErrorCase cases[] = {
      {"document", brackets(80'000) + "\n", R"~(Error("recursion limit exceeded", line: 1, column: 129))~"},
      {"unclosed flow mappings", std::string(80'000, '{') + "\n",
       R"~(Error("recursion limit exceeded", line: 1, column: 129))~"},
      {"skipped value", "junk: " + brackets(80'000) + "\nserver: {bind: z}\n",
       R"~(Error("recursion limit exceeded", line: 1, column: 134))~"},
      {"skipped value one level past the parser's bound",
       "junk: " + brackets(yaml::kMaxParserDepth) + "\nserver: {bind: z}\n",
       R"~(Error("recursion limit exceeded", line: 1, column: 134))~"},
      {"deep block mappings", [] {
         std::string t;
         for (int i = 0; i < 300; ++i) t += std::string(static_cast<std::size_t>(i), ' ') + "k:\n";
         return t;
       }(), R"~(Error("recursion limit exceeded", line: 129, column: 129))~"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(error_of(tc.text), tc.debug) << tc.name;
  }
  // Up to the parser's bound, a skipped value still nests freely.
  EXPECT_EQ(parsed("junk: " + brackets(yaml::kMaxParserDepth - 1) + "\nserver: {bind: z}\n").server.bind, "z");
}

TEST(YamlErrors, MergeFailures) {
  // The loop below appends kForceTree to each document, so the tree reading expands merges that
  // the direct reading would skip. An empty merge value counts as a scalar; a tag on the merged
  // node or on a list item is refused; a mapping that merges itself through its own anchor is a
  // recursive merge.
  const ErrorCase cases[] = {
      {"scalar", "x: {<<: 1}\n", R"~(Error("expected a mapping or list of mappings for merging, but found scalar"))~"},
      {"null", "x:\n  <<:\n", R"~(Error("expected a mapping or list of mappings for merging, but found scalar"))~"},
      {"scalar item", "x: {<<: [{}, 1]}\n", R"~(Error("expected a mapping for merging, but found scalar"))~"},
      {"sequence item", "x: {<<: [[]]}\n", R"~(Error("expected a mapping for merging, but found sequence"))~"},
      {"tagged", "x: {<<: !t {a: 1}}\n", R"~(Error("unexpected tagged value in merge"))~"},
      {"tagged item", "x: {<<: [!t {a: 1}]}\n", R"~(Error("unexpected tagged value in merge"))~"},
      {"recursive alias", "x: &a {y: 1, <<: *a}\n", R"~(Error("encountered recursive merge alias"))~"},
      {"recursive alias in a list", "x: &a {<<: [{}, *a]}\n", R"~(Error("encountered recursive merge alias"))~"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(error_of(tc.text + kForceTree), tc.debug) << tc.name;
  }
}

TEST(YamlErrors, SyntaxErrorsCarryTheParsersPosition) {
  auto r = parse_config_yaml("server:\n  bind: [a, b\nllm: {}\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().debug(),
            R"~(Error("did not find expected ',' or ']' (while parsing a flow sequence at line 2 column 9)", line: 3, column: 4))~");
  ASSERT_TRUE(r.error().syntax);
  // syntax names the stage that failed: PARSER here, SCANNER for an unclosed quote, READER for bad
  // bytes.
  EXPECT_EQ(r.error().syntax->kind, "PARSER");
  EXPECT_EQ(r.error().display(),
            "did not find expected ',' or ']' (while parsing a flow sequence at line 2 column 9) at line 3 column 4");

  auto scan = parse_config_yaml("server:\n  bind: 'abc\n");
  ASSERT_FALSE(scan);
  ASSERT_TRUE(scan.error().syntax);
  EXPECT_EQ(scan.error().syntax->kind, "SCANNER");
  EXPECT_EQ(scan.error().position, (YamlError::Mark{3, 1}));

  // Bad UTF-8 reaches the reader, which gives a byte offset only.
  auto bad = parse_config_yaml("server:\n  bind: \"a\xff\"\n");
  ASSERT_FALSE(bad);
  ASSERT_TRUE(bad.error().syntax);
  EXPECT_EQ(bad.error().syntax->kind, "READER");
  EXPECT_EQ(bad.error().position, (YamlError::Mark{2, 11}));
}

TEST(YamlErrors, AliasBombsHitTheBudget) {
  // a holds 10 scalars, and each of b to j lists the previous anchor 10 times, so b expands to 100
  // scalars and j to 10^10.
  std::string text = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'j'; ++c) {
    const std::string name(1, c);
    const std::string previous(1, static_cast<char>(c - 1));
    text += name + ": &" + name + " [*" + previous;
    for (int i = 1; i < 10; ++i) text += ", *" + previous;
    text += "]\n";
  }
  // Skipped unread by the direct reading...
  EXPECT_EQ(parsed(text), Config::built_in());
  // ...and refused once the tree would have to expand it.
  auto r = parse_config_yaml(text + kForceTree);
  ASSERT_FALSE(r);
  // rfind with position 0 can match only at the start, so this checks that the message begins with
  // the budget prefix, whatever numbers follow.
  EXPECT_EQ(r.error().message.rfind("YAML budget exceeded: ", 0), 0u) << r.error().message;
  // A section that expands it in the direct reading is refused as well.
  r = parse_config_yaml(text + "routing:\n  fast-local-intents: *j\n");
  // The direct reading must expand *j to fill fast-local-intents, so the budget applies there too.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message.rfind("YAML budget exceeded: ", 0), 0u) << r.error().message;
}

TEST(YamlErrorForms, DisplayAndDebug) {
  // With section "server", both forms put "server: " before the message; display appends the
  // position as text, and debug appends it as line and column fields.
  YamlError e{"duplicate entry", YamlError::Mark{3, 3}, "server", std::nullopt};
  EXPECT_EQ(e.display(), "server: duplicate entry at line 3 column 3");
  EXPECT_EQ(e.debug(), R"~(Error("server: duplicate entry", line: 3, column: 3))~");
  YamlError top{"x \"q\"", YamlError::Mark{1, 1}, ".", std::nullopt};
  EXPECT_EQ(top.display(), "x \"q\"");
  EXPECT_EQ(top.debug(), R"~(Error("x \"q\"", line: 1, column: 1))~");
}

}  // namespace
}  // namespace vellgard::config
