#pragma once
// AppError: the error type of everything after the configuration file has
// been read (server start, serving, calls to the inference services). Each
// of the twelve kinds has a fixed message prefix, an error code and an HTTP
// status. Errors are values: they are moved to whoever handles them, never
// shared, and every payload is safe to move between threads.
//
// - message():     the kind's prefix and the payload's display text.
// - debug_text():  the kind's name, "(", the payload's debug form, ")";
//                  start-up prints it after "Error: ".
// - to_response(): the JSON error reply {"error":{"code":..,"message":..}}
//                  with the kind's status and content-type application/json.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "config/config_error.hpp"
#include "platform/io/io_error.hpp"
#include "platform/json/error.hpp"
#include "platform/net/client/client.hpp"
#include "platform/net/http.hpp"

namespace vellgard::error {

class AppError {
 public:
  // Declaration order; the numeric values are part of no interface.
  enum class Kind {
    Config,
    Http,
    Json,
    Llm,
    Intent,
    Image,
    Io,
    Timeout,
    InvalidRequest,
    Upstream,
    Routing,
    ToolExecution,
  };

  using Payload = std::variant<std::string, config::ConfigError, platform::net::HttpError, platform::json::Error,
                               platform::io::IoError>;

  static AppError config(config::ConfigError e);
  static AppError http(platform::net::HttpError e);
  static AppError json(platform::json::Error e);
  static AppError llm(std::string text);
  static AppError intent(std::string text);
  static AppError image(std::string text);
  static AppError io(platform::io::IoError e);
  static AppError timeout(std::string text);
  static AppError invalid_request(std::string text);
  static AppError upstream(std::string text);
  static AppError routing(std::string text);
  static AppError tool_execution(std::string text);

  Kind kind() const { return kind_; }
  const Payload& payload() const { return payload_; }

  // "Config", "Http", ... "ToolExecution".
  std::string_view kind_name() const;
  // "CONFIG_ERROR", ... "TOOL_EXECUTION_ERROR".
  std::string_view code() const;
  std::uint16_t status() const;

  std::string message() const;
  std::string debug_text() const;

  // Display text of the wrapped error for the four kinds that wrap another
  // error type; nothing for the text kinds.
  std::optional<std::string> cause_text() const;

  // Consumes the error.
  platform::net::Response to_response() &&;

 private:
  AppError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}
  Kind kind_;
  Payload payload_;
};

}  // namespace vellgard::error

namespace vellgard {
using error::AppError;
}  // namespace vellgard
