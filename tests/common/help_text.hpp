#pragma once
// The help text the command line prints, as the tests expect it byte for
// byte: one source for the parser's tests and the binary's.
#include <string_view>

namespace vellgard::testing {

inline constexpr std::string_view kHelpText =
    "Local LLM preprocessor - guards the boundary between workspace and remote inference APIs\n"
    "\n"
    "Usage: vellgard [OPTIONS]\n"
    "\n"
    "Options:\n"
    "  -c, --config <CONFIG>        Configuration file path [default: vellgard.yaml]\n"
    "  -l, --log-level <LOG_LEVEL>  Log level (trace, debug, info, warn, error)\n"
    "  -h, --help                   Print help\n"
    "  -V, --version                Print version\n";

}  // namespace vellgard::testing
