/*
 * Builds the logging options from the level text, the NO_COLOR variable and the optional file
 * path, and returns the platform installer's result as it is.
 */
#include "main/logging.hpp"

#include "platform/log/setup.hpp"

#include <cstdlib>

namespace vellgard {

Result<void, std::string> install_logging(std::string_view filter_text, const std::optional<std::string>& file) {
  namespace log = platform::log;
  log::Options options;
  options.filter = log::Filter::parse(filter_text);
  const char* no_color = std::getenv("NO_COLOR");
  options.colour = no_color == nullptr || *no_color == '\0';
  if (file) {
    options.output = log::FileOutput{*file};
  } else {
    options.output = log::ConsoleOutput{};
  }
  return log::install(std::move(options));
}

}  // namespace vellgard
