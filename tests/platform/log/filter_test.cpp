/*
 * Checks the log Filter parsed from a comma-separated directive text. It covers which level and
 * target pairs pass, how bad or empty text is treated, and what max_level reports.
 */
#include "platform/log/filter.hpp"

#include <gtest/gtest.h>

namespace vellgard::platform::log {
namespace {

using L = Level;

// One query against a parsed filter and the answer expected for it.
struct Probe {
  L level;
  const char* target;
  bool expected;
};

// A filter text with the probes it must answer.
struct Case {
  const char* text;
  std::vector<Probe> probes;
};

TEST(FilterTest, DirectiveTable) {
  // A directive is a bare level (the default for all targets), a bare target, or "target=level".
  // Levels ignore case, and "off" turns a target off. E.g. with "warn,vellgard::server=debug",
  // "vellgard::server" and its children pass Debug, while "vellgard" itself falls back to warn.
  const Case cases[] = {
      {"debug",
       {{L::Trace, "vellgard", false},
        {L::Debug, "vellgard", true},
        {L::Debug, "hyper::proto", true},
        {L::Error, "vellgard::llm", true}}},
      {"warn,vellgard::server=debug",
       {{L::Debug, "vellgard::server", true},
        {L::Debug, "vellgard::server::h2", true},
        {L::Trace, "vellgard::server", false},
        {L::Info, "vellgard", false},
        {L::Info, "vellgard::pipeline", false},
        {L::Warn, "vellgard::pipeline", true},
        {L::Error, "other", true}}},
      // A directive that does not parse turns the whole text into "info".
      {"vellgard=verbose",
       {{L::Debug, "vellgard", false}, {L::Info, "vellgard", true}, {L::Info, "other", true}}},
      {"warn,vellgard=verbose", {{L::Info, "other", true}, {L::Debug, "vellgard", false}}},
      {"=info", {{L::Info, "vellgard", true}, {L::Debug, "vellgard", false}}},
      {"vellgard=", {{L::Info, "vellgard", true}, {L::Debug, "vellgard", false}}},
      {"vellgard[span]=debug", {{L::Debug, "vellgard", false}, {L::Info, "vellgard", true}}},
      {"vell gard=debug", {{L::Debug, "vellgard", false}, {L::Info, "x", true}}},
      // An empty text has no directives: nothing passes.
      {"", {{L::Error, "vellgard", false}, {L::Error, "", false}}},
      {" , ,", {{L::Error, "vellgard", false}}},
      {"off", {{L::Error, "vellgard", false}}},
      {"error,vellgard::llm=off", {{L::Error, "vellgard::llm", false}, {L::Error, "vellgard", true}}},
      {"DeBuG", {{L::Debug, "vellgard", true}, {L::Trace, "vellgard", false}}},
      {"vellgard=WARN", {{L::Warn, "vellgard::config", true}, {L::Info, "vellgard::config", false}}},
      // A bare target enables every level for it and nothing elsewhere.
      {"vellgard::pipeline",
       {{L::Trace, "vellgard::pipeline", true}, {L::Error, "vellgard::server", false}}},
      // The longest matching target decides; matching stops at "::".
      {"vellgard=error,vellgard::server=trace",
       {{L::Trace, "vellgard::server", true},
        {L::Warn, "vellgard::intent", false},
        {L::Error, "vellgard::intent", true},
        {L::Error, "vellgardx", false},
        {L::Error, "vellgard:x", false}}},
      {"vellgard::server=trace,vellgard=error", {{L::Trace, "vellgard::server", true}}},
      // Blanks around directives and empty directives are ignored.
      {" info ,, vellgard=debug ,", {{L::Debug, "vellgard", true}, {L::Debug, "x", false}}},
      // A later directive for the same target replaces the earlier one.
      {"vellgard=debug,vellgard=error", {{L::Warn, "vellgard", false}}},
      {"debug,warn", {{L::Info, "x", false}, {L::Warn, "x", true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("filter text '") + c.text + "'");
    const Filter f = Filter::parse(c.text);
    for (const Probe& p : c.probes) {
      // The level is cast to int only for the failure message.
      EXPECT_EQ(f.enabled(p.level, p.target), p.expected)
          << "level " << static_cast<int>(p.level) << " target " << p.target;
    }
  }
}

// max_level is the most detailed level that any directive enables, or nullopt when nothing can
// pass. Where parse falls back to info, try_parse returns no value for a bad directive, yet it
// accepts empty text.
TEST(FilterTest, MaxLevelIsTheMostDetailedEnabledLevel) {
  EXPECT_EQ(Filter::parse("warn,vellgard::server=debug").max_level(), L::Debug);
  EXPECT_EQ(Filter::parse("error").max_level(), L::Error);
  // A bare target enables every level, so the maximum is Trace.
  EXPECT_EQ(Filter::parse("vellgard").max_level(), L::Trace);
  EXPECT_EQ(Filter::parse("").max_level(), std::nullopt);
  // When every directive is off, no level can pass.
  EXPECT_EQ(Filter::parse("off,vellgard=off").max_level(), std::nullopt);
  EXPECT_FALSE(Filter::try_parse("vellgard=verbose").has_value());
  EXPECT_TRUE(Filter::try_parse("").has_value());
}

}  // namespace
}  // namespace vellgard::platform::log
