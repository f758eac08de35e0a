#pragma once
// The main routine and its start-up order: command line, configuration,
// logging, the banner, the server object, the router, the listening line,
// bind, serve. Help, version and invalid arguments end the process inside
// the command-line step; every other failure is returned as a StartupError
// for the process entry to print.
#include <string>

#include "config/config_error.hpp"
#include "error/app_error.hpp"
#include "platform/result.hpp"

namespace vellgard {

// A ConfigError while loading the configuration, an AppError for every
// later failure; the process entry needs only its debug text, so that is
// what is kept.
struct StartupError {
  explicit StartupError(const config::ConfigError& e) : debug(e.debug()) {}
  explicit StartupError(const AppError& e) : debug(e.debug_text()) {}
  std::string debug;
  const std::string& debug_text() const { return debug; }
};

// Runs to the end of serving; returns only on failure in practice, since
// serving does not end on its own.
Result<void, StartupError> async_main(int argc, char** argv);

}  // namespace vellgard
