#pragma once
// The command line: `-c/--config <CONFIG>` (default "vellgard.yaml") and
// `-l/--log-level <LOG_LEVEL>`, plus `-h/--help` and `-V/--version`.
//
// A value follows its option as the next argument, after "=" on the long
// form, or joined to the short form ("-cX"; "-c=X" also gives X). Values
// are taken as they are, empty ones included. The next argument is not
// taken as a value when it starts with "-" (except "-" itself), so
// "-c -l debug" lacks the value of --config. "--" ends the options. The
// environment plays no part.
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vellgard {

struct Args;

// The parser's own end of the process: help or version (status 0, text on
// standard output) or an error (status 2, text on standard error).
struct ParseExit {
  int status = 0;
  std::string out;
  std::string err;
};

using ParseOutcome = std::variant<Args, ParseExit>;

struct CommandOption {
  enum class Action { Value, Help, Version };
  char short_name;
  std::string_view long_name;
  std::string_view value_name;  // empty for flags
  std::string_view help;
  std::optional<std::string_view> default_value;
  Action action;
};

struct Command {
  std::string_view name;
  std::string_view version;
  std::string_view about;
  std::vector<CommandOption> options;  // in help order

  std::string render_help(std::string_view program) const;
};

struct Args {
  std::string config;
  std::optional<std::string> log_level;

  // Reads the process's command line. Ends the process itself on help,
  // version and invalid arguments.
  static Args parse(int argc, char** argv);
  // The same reading without ending the process; argv[0] is the program
  // path, whose file name is shown in the usage line.
  static ParseOutcome try_parse(const std::vector<std::string>& argv);
  static Command build_command();
};

}  // namespace vellgard
