/*
 * Exercises the router parts that need no server. decide turns a classification and a
 * RoutingConfig into a Route and writes exactly one debug line. That line names the intent and the
 * route, plus the confidence and the reason where they apply. The prompt constants are pinned by
 * length, hash and line count. parse_classification finds a JSON candidate in a model reply and
 * fills defaults for missing or mistyped fields; unparsable text becomes an Intent error carrying
 * the JSON reader's message.
 */
#include "intent/router.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "llm/fake_model.hpp"

namespace vellgard::intent {
namespace {

using testing::LogLine;

// Builds a router around a client with default LLM settings; the tests in this file start no
// server.
IntentRouter router_with(config::RoutingConfig routing) {
  auto client = llm::LlmClient::create(config::LlmConfig{});
  if (!client) throw std::runtime_error(client.error().message());
  return IntentRouter(std::move(routing), std::move(*client));
}

// Reasoning and sub_intent are fixed because the expected log lines show neither.
IntentClassification classified(Intent intent, float confidence) {
  return IntentClassification{intent, confidence, "r", std::nullopt};
}

TEST(Decide, EveryBranchWritesItsOneLine) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  struct Case {
    std::vector<std::string> local_only;
    std::vector<std::string> remote_only;
    float threshold;
    bool fallback_to_remote;
    Intent intent;
    float confidence;
    Route route;
    std::string line;
  };
  // Order the cases show: first the local list, then the remote list, each matched by name with
  // ASCII case ignored. Next, a confidence not at or above the threshold (NaN included) goes
  // remote with its value when fallback is on, or local then remote otherwise. Last comes the
  // intent: Shell and Meta are local only; Vision, SimpleCode, Review and Debug are local then
  // remote; Architecture and Exploration are remote only. Unknown follows the fallback flag. So
  // DEBUG at 0.75 under 0.8 prints its value, and at 0.9 it prints none.
  const Case cases[] = {
      // The defaults: both lists empty, 0.8, fall back to remote.
      {{}, {}, 0.8f, true, Intent::Shell, 0.8f, Route::LocalOnly, "Routing: SHELL -> LOCAL_ONLY (high confidence)"},
      {{}, {}, 0.8f, true, Intent::Meta, 0.9f, Route::LocalOnly, "Routing: META -> LOCAL_ONLY (high confidence)"},
      {{}, {}, 0.8f, true, Intent::Vision, 0.8f, Route::LocalThenRemote, "Routing: VISION -> LOCAL_THEN_REMOTE"},
      {{}, {}, 0.8f, true, Intent::SimpleCode, 0.85f, Route::LocalThenRemote,
       "Routing: SIMPLE_CODE -> LOCAL_THEN_REMOTE"},
      {{}, {}, 0.8f, true, Intent::Review, 2.0f, Route::LocalThenRemote, "Routing: REVIEW -> LOCAL_THEN_REMOTE"},
      {{}, {}, 0.8f, true, Intent::Debug, 0.9f, Route::LocalThenRemote, "Routing: DEBUG -> LOCAL_THEN_REMOTE"},
      {{}, {}, 0.8f, true, Intent::Architecture, 0.9f, Route::RemoteOnly, "Routing: ARCHITECTURE -> REMOTE_ONLY"},
      {{}, {}, 0.8f, true, Intent::Exploration, kInf, Route::RemoteOnly, "Routing: EXPLORATION -> REMOTE_ONLY"},
      {{}, {}, 0.8f, true, Intent::Unknown, 0.95f, Route::RemoteOnly,
       "Routing: UNKNOWN -> REMOTE_ONLY (uncertain fallback)"},
      {{}, {}, 0.8f, true, Intent::Debug, 0.75f, Route::RemoteOnly,
       "Routing: DEBUG (0.75) -> REMOTE_ONLY (low confidence fallback)"},
      {{}, {}, 0.8f, true, Intent::Unknown, 0.3f, Route::RemoteOnly,
       "Routing: UNKNOWN (0.3) -> REMOTE_ONLY (low confidence fallback)"},
      {{}, {}, 0.8f, true, Intent::Unknown, 0.0f, Route::RemoteOnly,
       "Routing: UNKNOWN (0) -> REMOTE_ONLY (low confidence fallback)"},
      // Shortest fixed-notation text of the 32-bit value.
      {{}, {}, 0.8f, true, Intent::Shell, 0.7f, Route::RemoteOnly,
       "Routing: SHELL (0.7) -> REMOTE_ONLY (low confidence fallback)"},
      {{}, {}, 0.8f, true, Intent::Shell, 0.00001f, Route::RemoteOnly,
       "Routing: SHELL (0.00001) -> REMOTE_ONLY (low confidence fallback)"},
      {{}, {}, 0.8f, true, Intent::Shell, -1e20f, Route::RemoteOnly,
       "Routing: SHELL (-100000000000000000000) -> REMOTE_ONLY (low confidence fallback)"},
      {{}, {}, 0.8f, true, Intent::Shell, 1.5e-45f, Route::RemoteOnly,
       "Routing: SHELL (0.000000000000000000000000000000000000000000001) -> REMOTE_ONLY (low confidence fallback)"},
      {{}, {}, 0.8f, true, Intent::Shell, 0.123456789f, Route::RemoteOnly,
       "Routing: SHELL (0.12345679) -> REMOTE_ONLY (low confidence fallback)"},
      {{}, {}, 0.8f, true, Intent::Shell, -0.0f, Route::RemoteOnly,
       "Routing: SHELL (-0) -> REMOTE_ONLY (low confidence fallback)"},
      {{}, {}, 2.0f, true, Intent::Shell, 1.5f, Route::RemoteOnly,
       "Routing: SHELL (1.5) -> REMOTE_ONLY (low confidence fallback)"},
      {{}, {}, 1e10f, true, Intent::Shell, 12345.678f, Route::RemoteOnly,
       "Routing: SHELL (12345.678) -> REMOTE_ONLY (low confidence fallback)"},
      {{}, {}, 0.8f, true, Intent::Shell, -kInf, Route::RemoteOnly,
       "Routing: SHELL (-inf) -> REMOTE_ONLY (low confidence fallback)"},
      // NaN is never confident, even at threshold 0.
      {{}, {}, 0.0f, true, Intent::Shell, kNaN, Route::RemoteOnly,
       "Routing: SHELL (NaN) -> REMOTE_ONLY (low confidence fallback)"},
      // Without the fall-back to remote.
      {{}, {}, 0.8f, false, Intent::Debug, 0.75f, Route::LocalThenRemote,
       "Routing: DEBUG (0.75) -> LOCAL_THEN_REMOTE (low confidence)"},
      {{}, {}, 0.8f, false, Intent::Unknown, 0.9f, Route::LocalThenRemote, "Routing: UNKNOWN -> LOCAL_THEN_REMOTE"},
      // Explicit lists: before the confidence, local before remote, ASCII
      // letter case ignored, nothing trimmed, no alias.
      {{"debug"}, {}, 0.8f, true, Intent::Debug, 0.1f, Route::LocalOnly, "Routing: DEBUG -> LOCAL_ONLY (explicit)"},
      {{"Shell"}, {"SHELL"}, 0.8f, true, Intent::Shell, 0.0f, Route::LocalOnly,
       "Routing: SHELL -> LOCAL_ONLY (explicit)"},
      {{}, {"Simple_Code"}, 0.8f, true, Intent::SimpleCode, 0.99f, Route::RemoteOnly,
       "Routing: SIMPLE_CODE -> REMOTE_ONLY (explicit)"},
      {{"unknown"}, {}, 0.8f, true, Intent::Unknown, 0.0f, Route::LocalOnly,
       "Routing: UNKNOWN -> LOCAL_ONLY (explicit)"},
      {{" SHELL", "SHELL ", "SIMPLECODE", "simple-code", "ſhell"}, {}, 0.8f, true, Intent::SimpleCode, 0.5f,
       Route::RemoteOnly, "Routing: SIMPLE_CODE (0.5) -> REMOTE_ONLY (low confidence fallback)"},
      {{" SHELL", "SHELL "}, {}, 0.8f, true, Intent::Shell, 0.8f, Route::LocalOnly,
       "Routing: SHELL -> LOCAL_ONLY (high confidence)"},
      // Threshold 0: everything but a negative confidence is confident.
      {{}, {}, 0.0f, true, Intent::Unknown, 0.0f, Route::RemoteOnly,
       "Routing: UNKNOWN -> REMOTE_ONLY (uncertain fallback)"},
      {{}, {}, 0.0f, true, Intent::Meta, -0.0f, Route::LocalOnly, "Routing: META -> LOCAL_ONLY (high confidence)"},
      {{}, {}, 0.0f, false, Intent::Meta, -0.1f, Route::LocalThenRemote,
       "Routing: META (-0.1) -> LOCAL_THEN_REMOTE (low confidence)"},
      // Threshold 1.
      {{}, {}, 1.0f, true, Intent::Architecture, 1.0f, Route::RemoteOnly, "Routing: ARCHITECTURE -> REMOTE_ONLY"},
      {{}, {}, 1.0f, true, Intent::Architecture, 0.99f, Route::RemoteOnly,
       "Routing: ARCHITECTURE (0.99) -> REMOTE_ONLY (low confidence fallback)"},
      {{}, {}, 1.0f, true, Intent::Shell, 1.5f, Route::LocalOnly, "Routing: SHELL -> LOCAL_ONLY (high confidence)"},
  };
  // Captures every level; one capture object lives across the cases and is replaced before each
  // decide.
  testing::LogCapture logs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    config::RoutingConfig routing;
    routing.local_only_intents = c.local_only;
    routing.remote_only_intents = c.remote_only;
    routing.confidence_threshold = c.threshold;
    routing.uncertain_fallback_to_remote = c.fallback_to_remote;
    const IntentRouter router = router_with(routing);
    // Replacing the capture just before decide drops whatever earlier steps logged. Exactly one
    // line must then remain, at DEBUG under the vellgard::intent target.
    logs = testing::LogCapture();
    EXPECT_EQ(router.decide(classified(c.intent, c.confidence)), c.route);
    EXPECT_EQ(logs.lines(), (std::vector<LogLine>{{"DEBUG", "vellgard::intent", c.line}}));
  }
}

// Route names are the lower-case forms of the upper-case names used in the log lines.
TEST(Decide, RouteNames) {
  EXPECT_EQ(Route(Route::LocalOnly).name(), "local_only");
  EXPECT_EQ(Route(Route::LocalThenRemote).name(), "local_then_remote");
  EXPECT_EQ(Route(Route::RemoteOnly).name(), "remote_only");
}

// Size, hash and line-feed count pin the prompt so any edit fails here. It must not end in a line
// feed, because classify appends two line feeds and the request header right after it, as the
// classify tests expect.
TEST(ClassifierPrompt, IsTheFixedText) {
  // FNV-1a, 64 bits.
  std::uint64_t hash = 0xcbf29ce484222325u;
  // Unsigned 64-bit arithmetic wraps, which gives the FNV multiply modulo 2 to the 64.
  for (unsigned char c : kClassifierPrompt) hash = (hash ^ c) * 0x100000001b3u;
  EXPECT_EQ(kClassifierPrompt.size(), 872u);
  EXPECT_EQ(hash, 0x02e0dc3896937ab7u);
  EXPECT_EQ(std::count(kClassifierPrompt.begin(), kClassifierPrompt.end(), '\n'), 15);
  EXPECT_FALSE(kClassifierPrompt.ends_with('\n'));
  EXPECT_EQ(kClassifierSystemText, "You are a JSON-only response bot. Respond with valid JSON only, no markdown.");
}

struct ParseCase {
  std::string reply;
  // Nothing: an Intent error.
  std::optional<IntentClassification> expected;
};

// Each reply is reduced to one JSON candidate by the numbered rules in the comments below, then
// parsed. A value that parses but is not an object yields Unknown at 0 with default reasoning;
// examples are [1, 2], 42 and a bare string. Text that does not parse fails, such as } and then {,
// an empty reply, or SHELL.
TEST(ParseClassification, CandidateRulesAndDefaults) {
  const auto c = [](Intent intent, float confidence, std::string reasoning = "No reasoning provided",
                    std::optional<std::string> sub = std::nullopt) {
    return std::optional<IntentClassification>(IntentClassification{intent, confidence, std::move(reasoning), sub});
  };
  // An empty expectation marks a reply that must fail.
  const std::optional<IntentClassification> fails;
  const std::string fence = "```json";
  const std::string close = "```";
  // Keys are case-sensitive, and a repeated key keeps its last value. A non-string intent or an
  // unknown name gives Unknown, and a non-number confidence gives 0. Numbers are narrowed to
  // float, overflowing to infinity. A non-string reasoning keeps the default. sub_intent is kept
  // even when empty, but null leaves it unset.
  const ParseCase cases[] = {
      {R"({"intent":"shell","confidence":0.95,"reasoning":"lists files"})", c(Intent::Shell, 0.95f, "lists files")},
      // Rule 2: the outermost braces, prose around them.
      {R"(Sure! {"intent":"DEBUG","confidence":0.7} Hope this helps)", c(Intent::Debug, 0.7f)},
      {R"([{"intent":"SHELL"}])", c(Intent::Shell, 0.0f)},
      // Rule 1: a fence; "[" anywhere after it wins over "{".
      {"Here:\n" + fence + "\n{\"intent\":\"REVIEW\",\"confidence\":0.9}\n" + close + "\nDone {x}",
       c(Intent::Review, 0.9f)},
      {fence + "\n{\"intent\":\"REVIEW\",\"tags\":[\"a\"]}\n" + close, fails},
      {fence + "\n{\"intent\":\"META\",\"confidence\":1}\n  \n\n", c(Intent::Meta, 1.0f)},
      {"{\"intent\":\"VISION\"} " + fence + " no brackets here", c(Intent::Vision, 0.0f)},
      {"{\"intent\":\"VISION\"} " + fence + " [1] " + close, c(Intent::Unknown, 0.0f)},
      // Rule 3, then rule 4 (Unicode white space trimmed).
      {"answer: [1, 2] done", c(Intent::Unknown, 0.0f)},
      {"\u00A0\u3000 42 \u2029\t", c(Intent::Unknown, 0.0f)},
      {"} and then {", fails},
      {"", fails},
      {"SHELL", fails},
      // Field types and defaults.
      {R"({"intent": 3})", c(Intent::Unknown, 0.0f)},
      {R"({"intent":"SHELL","confidence":"high"})", c(Intent::Shell, 0.0f)},
      {R"({"intent":"SHELL","confidence":85})", c(Intent::Shell, 85.0f)},
      {R"({"intent":"SimpleCode","confidence":-2})", c(Intent::SimpleCode, -2.0f)},
      {R"({"intent":"META","confidence":1e39})", c(Intent::Meta, std::numeric_limits<float>::infinity())},
      {R"({"intent":"META","confidence":-1e39})", c(Intent::Meta, -std::numeric_limits<float>::infinity())},
      {R"({"intent":"META","confidence":3.4028235e38})", c(Intent::Meta, std::numeric_limits<float>::max())},
      {R"({"intent":"META","confidence":18446744073709551615})", c(Intent::Meta, 18446744073709551615.0f)},
      {R"({"intent":"META","confidence":true,"reasoning":7})", c(Intent::Meta, 0.0f)},
      {R"({"intent":"bogus","reasoning":"r","sub_intent":"grep"})", c(Intent::Unknown, 0.0f, "r", "grep")},
      {R"({"sub_intent":""})", c(Intent::Unknown, 0.0f, "No reasoning provided", "")},
      {R"({"sub_intent":null,"Intent":"SHELL"})", c(Intent::Unknown, 0.0f)},
      {R"({"intent":"SHELL","intent":"META"})", c(Intent::Meta, 0.0f)},
      {R"("SHELL")", c(Intent::Unknown, 0.0f)},
  };
  // Failures must be Intent errors with the fixed prefix; the rest of the message comes from the
  // JSON reader.
  for (const ParseCase& pc : cases) {
    SCOPED_TRACE(pc.reply);
    const auto out = IntentRouter::parse_classification(pc.reply);
    if (!pc.expected) {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().kind(), AppError::Kind::Intent);
      EXPECT_TRUE(out.error().message().starts_with(
          "Intent classification error: Failed to parse intent classification: "))
          << out.error().message();
      continue;
    }
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(*out, *pc.expected);
  }
}

// In {"intent": } the closing brace is the twelfth character, so the reader reports column 12,
// with the field name intent in front, after the same prefix.
TEST(ParseClassification, ErrorCarriesTheReadersTextWithItsPosition) {
  const auto out = IntentRouter::parse_classification("{\"intent\": }");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(),
            "Intent classification error: Failed to parse intent classification: intent: expected value at line 1 "
            "column 12");
}

}  // namespace
}  // namespace vellgard::intent
