/*
 * Checks Args::try_parse, which takes a full argv, program path first, and returns either Args or
 * a ParseExit holding an exit status and the texts for standard output and standard error.
 * Accepted cases cover long and short options with separate, attached and equals-joined values.
 * Every refusal exits with status 2, prints nothing to standard output and ends in one fixed usage
 * tail. Help and version exit 0 with text on standard output only, and options are read from argv
 * alone, not from environment variables of similar names.
 */
#include "main/args.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "common/help_text.hpp"

namespace vellgard {
namespace {

// A program path is prepended so that each case lists only the arguments after it.
ParseOutcome run(std::vector<std::string> rest) {
  rest.insert(rest.begin(), "/usr/local/bin/vellgard");
  return Args::try_parse(rest);
}

struct Accepted {
  std::vector<std::string> argv;
  std::string config;
  std::optional<std::string> log_level;
};

TEST(ArgsTest, AcceptsEveryValueForm) {
  // Traced forms: only the first = after the option name splits, so --config=x=y gives x=y. A
  // value may start with a dash, be a lone dash, or be empty. The log level is passed through
  // unchecked, even "not a level", and a trailing -- ends options with nothing after it. Without
  // --config the default is vellgard.yaml and the log level stays absent rather than empty.
  const Accepted cases[] = {
      {{}, "vellgard.yaml", std::nullopt},
      {{"--config", "a.yaml"}, "a.yaml", std::nullopt},
      {{"--config=a.yaml"}, "a.yaml", std::nullopt},
      {{"-c", "a.yaml"}, "a.yaml", std::nullopt},
      {{"-ca.yaml"}, "a.yaml", std::nullopt},
      {{"-c=a.yaml"}, "a.yaml", std::nullopt},
      {{"--config=x=y"}, "x=y", std::nullopt},
      {{"--config=-dash"}, "-dash", std::nullopt},
      {{"-c", "-"}, "-", std::nullopt},
      {{"--log-level", "debug"}, "vellgard.yaml", "debug"},
      {{"-l", "warn,vellgard::server=debug", "-c", "b"}, "b", "warn,vellgard::server=debug"},
      {{"-l", "not a level"}, "vellgard.yaml", "not a level"},
      {{"--log-level="}, "vellgard.yaml", ""},
      {{"-l", ""}, "vellgard.yaml", ""},
      {{"-l="}, "vellgard.yaml", ""},
      {{"--config", ""}, "", std::nullopt},
      {{"-c", "a", "--"}, "a", std::nullopt},
  };
  for (const Accepted& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.argv));
    const ParseOutcome outcome = run(c.argv);
    // On an unexpected refusal the error text is printed to explain the failing case.
    ASSERT_TRUE(std::holds_alternative<Args>(outcome)) << std::get<ParseExit>(outcome).err;
    const Args& args = std::get<Args>(outcome);
    EXPECT_EQ(args.config, c.config);
    EXPECT_EQ(args.log_level, c.log_level);
  }
}

struct Refused {
  std::vector<std::string> argv;
  std::string first_line;
};

TEST(ArgsTest, RefusesBadArgumentsWithStatusTwo) {
  // After -- even an option name is a stray argument. A separate value that looks like an option
  // counts as missing, so -c -l debug fails on --config, while -c=a or -ca is fine. Repeats are
  // refused across spellings, such as --config=a then -cb. For --foo=bar only the name before = is
  // quoted.
  const Refused cases[] = {
      {{"foo"}, "error: unexpected argument 'foo' found"},
      {{"--foo"}, "error: unexpected argument '--foo' found"},
      {{"--foo=bar"}, "error: unexpected argument '--foo' found"},
      {{"-x"}, "error: unexpected argument '-x' found"},
      {{"-"}, "error: unexpected argument '-' found"},
      {{"--", "-c"}, "error: unexpected argument '-c' found"},
      {{"--config"}, "error: a value is required for '--config <CONFIG>' but none was supplied"},
      {{"-c"}, "error: a value is required for '--config <CONFIG>' but none was supplied"},
      {{"-c", "-l", "debug"}, "error: a value is required for '--config <CONFIG>' but none was supplied"},
      {{"-l", "--config", "x"}, "error: a value is required for '--log-level <LOG_LEVEL>' but none was supplied"},
      {{"-c", "a", "-c", "b"}, "error: the argument '--config <CONFIG>' cannot be used multiple times"},
      {{"--config=a", "-cb"}, "error: the argument '--config <CONFIG>' cannot be used multiple times"},
      {{"-l", "a", "--log-level", "b"},
       "error: the argument '--log-level <LOG_LEVEL>' cannot be used multiple times"},
      {{"-c", "a", "extra"}, "error: unexpected argument 'extra' found"},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.argv));
    const ParseOutcome outcome = run(c.argv);
    ASSERT_TRUE(std::holds_alternative<ParseExit>(outcome));
    const ParseExit& exit = std::get<ParseExit>(outcome);
    EXPECT_EQ(exit.status, 2);
    EXPECT_EQ(exit.out, "");
    // Every refusal shares this tail after its first line, blank lines included.
    EXPECT_EQ(exit.err, c.first_line + "\n\nUsage: vellgard [OPTIONS]\n\nFor more information, try '--help'.\n");
  }
}

TEST(ArgsTest, HelpAndVersionGoToStandardOutput) {
  const std::string help(testing::kHelpText);
  // -h still wins after a complete -c a; the version text is the program name, its version and a
  // line feed.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--help"}, help},
      {{"-h"}, help},
      {{"-c", "a", "-h"}, help},
      {{"--version"}, "vellgard 0.1.0\n"},
      {{"-V"}, "vellgard 0.1.0\n"},
  };
  for (const auto& [argv, out] : cases) {
    SCOPED_TRACE(::testing::PrintToString(argv));
    const ParseOutcome outcome = run(argv);
    ASSERT_TRUE(std::holds_alternative<ParseExit>(outcome));
    const ParseExit& exit = std::get<ParseExit>(outcome);
    EXPECT_EQ(exit.status, 0);
    EXPECT_EQ(exit.out, out);
    EXPECT_EQ(exit.err, "");
  }
}

// The process environment is changed, so both variables are removed right after parsing, before
// any assertion can return early and leave them set.
TEST(ArgsTest, EnvironmentHasNoEffect) {
  ::setenv("CONFIG", "from-env.yaml", 1);
  ::setenv("LOG_LEVEL", "trace", 1);
  const ParseOutcome outcome = run({});
  ::unsetenv("CONFIG");
  ::unsetenv("LOG_LEVEL");
  ASSERT_TRUE(std::holds_alternative<Args>(outcome));
  EXPECT_EQ(std::get<Args>(outcome).config, "vellgard.yaml");
  EXPECT_EQ(std::get<Args>(outcome).log_level, std::nullopt);
}

}  // namespace
}  // namespace vellgard
