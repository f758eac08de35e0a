/*
 * Runs start-up in a fixed order and turns each failure into a StartupError. The configuration is
 * loaded before logging exists, so its failure is returned without a log line. A failure to
 * install logging is printed to standard error and ends the process with status 1 here, since no
 * logger can report it. The server object supplies both the listening address and the state the
 * router shares.
 */
#include "main/app.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "config/config.hpp"
#include "main/args.hpp"
#include "main/logging.hpp"
#include "platform/io/io_error.hpp"
#include "platform/log/log.hpp"
#include "platform/net/server/server.hpp"
#include "server/app_state.hpp"
#include "server/router.hpp"

namespace vellgard {

namespace {

StartupError app_error(const AppError& e) { return StartupError(e); }

}  // namespace

Result<void, StartupError> async_main(int argc, char** argv) {
  const Args args = Args::parse(argc, argv);

  auto loaded = config::Config::load(args.config);
  if (!loaded) return unexpected(StartupError(loaded.error()));
  config::Config config = std::move(*loaded);

  // A --log-level given on the command line overrides the configured level.
  const std::string filter = args.log_level ? *args.log_level : config.logging.level;
  if (auto installed = install_logging(filter, config.logging.file); !installed) {
    const std::string line = installed.error() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    std::exit(1);
  }

  VG_INFO("vellgard", "Starting VELLGARD v0.1.0");
  VG_INFO("vellgard", "Configuration loaded from: {}", args.config);

  auto created = server::ProxyServer::create(std::move(config));
  if (!created) return unexpected(app_error(created.error()));
  server::ProxyServer proxy = std::move(*created);

  auto router_state = std::make_shared<const server::AppState>(proxy.state.clone());
  platform::net::Handler router = server::make_router(std::move(router_state));

  VG_INFO("vellgard::server", "Starting VELLGARD proxy server on {}", proxy.addr.to_string());

  auto bound = platform::net::Server::bind(proxy.addr, std::move(router));
  if (!bound) return unexpected(app_error(AppError::io(platform::io::IoError::from_error_code(bound.error()))));

  auto served = (*bound)->serve();
  if (!served) {
    // Serving failures become a custom "Other" IO error with a "Server error: " prefix, while bind
    // failures keep the converted OS error as it is.
    const std::string text =
        "Server error: " + platform::io::IoError::from_error_code(served.error()).display();
    return unexpected(app_error(AppError::io(platform::io::IoError::custom("Other", text))));
  }
  return {};
}

}  // namespace vellgard
