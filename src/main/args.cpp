/*
 * Parses the command line by hand against the option table from build_command. try_parse never
 * ends the process; parse runs it and only then writes the ParseExit texts and exits. Each
 * argument is "--", a long option with an optional "=value", or a cluster of short letters. Help
 * and version answer at once, each value option fills one slot, and a second use of either is an
 * error. Errors carry status 2 and a usage hint naming the program from argv[0].
 */
#include "main/args.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

namespace vellgard {
namespace {

constexpr std::string_view kDefaultConfig = "vellgard.yaml";

// Only the part after the last '/' is shown, so "/usr/bin/vg" gives "vg"; an empty argv or a path
// ending in '/' falls back to "vellgard".
std::string program_name(const std::vector<std::string>& argv) {
  if (argv.empty()) return "vellgard";
  std::string_view path = argv[0];
  const std::size_t slash = path.find_last_of('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return path.empty() ? std::string("vellgard") : std::string(path);
}

// "--config <CONFIG>" or "--help": how errors name an option.
std::string display_name(const CommandOption& o) {
  if (o.value_name.empty()) return fmt::format("--{}", o.long_name);
  return fmt::format("--{} <{}>", o.long_name, o.value_name);
}

void write_all(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

// Heads are padded to the widest one, here "-l, --log-level <LOG_LEVEL>" at 27 characters, so
// every help text starts in the same column.
std::string Command::render_help(std::string_view program) const {
  std::vector<std::string> heads;
  std::size_t width = 0;
  for (const CommandOption& o : options) {
    std::string head = fmt::format("-{}, --{}", o.short_name, o.long_name);
    if (!o.value_name.empty()) head += fmt::format(" <{}>", o.value_name);
    width = std::max(width, head.size());
    heads.push_back(std::move(head));
  }
  std::string out = fmt::format("{}\n\nUsage: {} [OPTIONS]\n\nOptions:\n", about, program);
  for (std::size_t i = 0; i < options.size(); ++i) {
    out += fmt::format("  {:<{}}  {}", heads[i], width, options[i].help);
    if (options[i].default_value) out += fmt::format(" [default: {}]", *options[i].default_value);
    out += '\n';
  }
  return out;
}

Command Args::build_command() {
  using Action = CommandOption::Action;
  return Command{
      .name = "vellgard",
      .version = "0.1.0",
      .about = "Local LLM preprocessor - guards the boundary between workspace and remote inference APIs",
      .options =
          {
              {'c', "config", "CONFIG", "Configuration file path", kDefaultConfig, Action::Value},
              {'l', "log-level", "LOG_LEVEL", "Log level (trace, debug, info, warn, error)", std::nullopt,
               Action::Value},
              {'h', "help", "", "Print help", std::nullopt, Action::Help},
              {'V', "version", "", "Print version", std::nullopt, Action::Version},
          },
  };
}

ParseOutcome Args::try_parse(const std::vector<std::string>& argv) {
  const Command command = build_command();
  const std::string program = program_name(argv);
  const auto fail = [&](std::string_view first_line) -> ParseOutcome {
    return ParseExit{2, "",
                     fmt::format("error: {}\n\nUsage: {} [OPTIONS]\n\nFor more information, try '--help'.\n",
                                 first_line, program)};
  };

  std::optional<std::string> values[2];  // config, log-level, in option order
  bool options_done = false;

  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    // The command takes no positional arguments: a lone "-", an empty argument, anything not
    // starting with '-' and every argument after "--" are rejected.
    if (options_done || arg.size() < 2 || arg[0] != '-') {
      return fail(fmt::format("unexpected argument '{}' found", arg));
    }
    if (arg == "--") {
      options_done = true;
      continue;
    }

    // Find the option and whatever value is joined to it.
    const CommandOption* option = nullptr;
    std::optional<std::string> joined;
    if (arg[1] == '-') {
      const std::size_t eq = arg.find('=');
      // For "--config=x", eq is 8 and the name is substr(2, 6), "config"; without '=' the npos
      // length takes the rest.
      const std::string_view name = std::string_view(arg).substr(2, eq == std::string::npos ? eq : eq - 2);
      for (const CommandOption& o : command.options) {
        if (o.long_name == name) option = &o;
      }
      if (option == nullptr) return fail(fmt::format("unexpected argument '--{}' found", name));
      if (eq != std::string::npos) joined = arg.substr(eq + 1);
      // "--help=x" is refused here, before the switch below could print the help.
      if (joined && option->action != CommandOption::Action::Value) {
        return fail(fmt::format("unexpected value '{}' for '{}' found; no more were expected", *joined,
                                display_name(*option)));
      }
    } else {
      // A cluster of short flags may end in one short option with its value.
      for (std::size_t pos = 1; pos < arg.size() && option == nullptr; ++pos) {
        const CommandOption* found = nullptr;
        for (const CommandOption& o : command.options) {
          if (o.short_name == arg[pos]) found = &o;
        }
        if (found == nullptr) return fail(fmt::format("unexpected argument '-{}' found", arg[pos]));
        if (found->action == CommandOption::Action::Help) {
          return ParseExit{0, command.render_help(program), ""};
        }
        if (found->action == CommandOption::Action::Version) {
          return ParseExit{0, fmt::format("{} {}\n", command.name, command.version), ""};
        }
        option = found;
        if (pos + 1 < arg.size()) {
          std::string_view rest = std::string_view(arg).substr(pos + 1);
          // "-c=X" gives X, and "-c=" gives an empty value.
          if (rest.front() == '=') rest.remove_prefix(1);
          joined = std::string(rest);
        }
      }
    }

    // Only long options reach Help or Version here; short ones returned inside the cluster loop.
    switch (option->action) {
      case CommandOption::Action::Help:
        return ParseExit{0, command.render_help(program), ""};
      case CommandOption::Action::Version:
        return ParseExit{0, fmt::format("{} {}\n", command.name, command.version), ""};
      case CommandOption::Action::Value:
        break;
    }

    // Index 0 is --config; the only other value option in the table is --log-level.
    std::optional<std::string>& slot = values[option == &command.options[0] ? 0 : 1];
    if (slot) {
      return fail(fmt::format("the argument '{}' cannot be used multiple times", display_name(*option)));
    }
    if (joined) {
      slot = std::move(joined);
    } else if (i + 1 < argv.size() && (argv[i + 1].empty() || argv[i + 1][0] != '-' || argv[i + 1] == "-")) {
      slot = argv[++i];
    } else {
      return fail(fmt::format("a value is required for '{}' but none was supplied", display_name(*option)));
    }
  }

  Args args;
  // Without --config the default applies; an empty value that was given stays empty.
  args.config = values[0] ? std::move(*values[0]) : std::string(kDefaultConfig);
  args.log_level = std::move(values[1]);
  return args;
}

Args Args::parse(int argc, char** argv) {
  std::vector<std::string> list(argv, argv + argc);
  ParseOutcome outcome = try_parse(list);
  // Every ParseExit built above fills only one of out and err, so only one stream gets text.
  if (auto* args = std::get_if<Args>(&outcome)) return std::move(*args);
  const ParseExit& exit = std::get<ParseExit>(outcome);
  write_all(stdout, exit.out);
  write_all(stderr, exit.err);
  std::exit(exit.status);
}

}  // namespace vellgard
