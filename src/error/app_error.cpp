/*
 * Gives each AppError kind a name, message prefix, error code and HTTP status from a table indexed
 * by the kind's enum value, and renders the error in several forms. The factories pair a kind with
 * its payload. message, debug_text and cause_text visit the payload variant to get the wrapped
 * error's text, and to_response builds the JSON reply from code(), message() and status().
 */
#include "error/app_error.hpp"

#include <fmt/format.h>

#include <array>

#include "platform/json/value.hpp"
#include "platform/json/writer.hpp"
#include "platform/text/text.hpp"

namespace vellgard::error {
namespace {

struct KindInfo {
  std::string_view name;
  std::string_view prefix;
  std::string_view code;
  std::uint16_t status;
};

// Rows must follow the declaration order of AppError::Kind, because info() indexes by the enum's
// numeric value. A new kind needs a row at the same position and a larger array size.
constexpr std::array<KindInfo, 12> kKinds{{
    {"Config", "Configuration error: ", "CONFIG_ERROR", 500},
    {"Http", "HTTP request error: ", "HTTP_ERROR", 502},
    {"Json", "JSON error: ", "JSON_ERROR", 400},
    {"Llm", "LLM inference error: ", "LLM_ERROR", 502},
    {"Intent", "Intent classification error: ", "INTENT_ERROR", 500},
    {"Image", "Image processing error: ", "IMAGE_ERROR", 422},
    {"Io", "IO error: ", "IO_ERROR", 500},
    {"Timeout", "Timeout error: ", "TIMEOUT_ERROR", 504},
    {"InvalidRequest", "Invalid request: ", "INVALID_REQUEST", 400},
    {"Upstream", "Upstream error: ", "UPSTREAM_ERROR", 502},
    {"Routing", "Routing error: ", "ROUTING_ERROR", 500},
    {"ToolExecution", "Tool execution error: ", "TOOL_EXECUTION_ERROR", 500},
}};

// The index is only in range for the twelve declared kinds; a Kind value cast from any other
// integer would read past the table.
const KindInfo& info(AppError::Kind kind) { return kKinds[static_cast<std::size_t>(kind)]; }

// Merges the lambdas given to std::visit into one callable with one operator() per payload
// alternative. The deduction guide below lets Overload{...} deduce its base types.
template <class... Fs>
struct Overload : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overload(Fs...) -> Overload<Fs...>;

// The JSON error's own message, with its path in front when it has one; the
// position is printed separately by the debug form.
std::string json_message(const platform::json::Error& e) {
  // With an empty path, or one flagged path_unknown_only, only the message is kept. Otherwise a
  // path "a.b" and message "bad" give "a.b: bad".
  if (e.path.empty() || e.path_unknown_only) return e.message;
  return fmt::format("{}: {}", e.path, e.message);
}

}  // namespace

AppError AppError::config(config::ConfigError e) { return AppError(Kind::Config, std::move(e)); }
AppError AppError::http(platform::net::HttpError e) { return AppError(Kind::Http, std::move(e)); }
AppError AppError::json(platform::json::Error e) { return AppError(Kind::Json, std::move(e)); }
AppError AppError::llm(std::string text) { return AppError(Kind::Llm, std::move(text)); }
AppError AppError::intent(std::string text) { return AppError(Kind::Intent, std::move(text)); }
AppError AppError::image(std::string text) { return AppError(Kind::Image, std::move(text)); }
AppError AppError::io(platform::io::IoError e) { return AppError(Kind::Io, std::move(e)); }
AppError AppError::timeout(std::string text) { return AppError(Kind::Timeout, std::move(text)); }
AppError AppError::invalid_request(std::string text) { return AppError(Kind::InvalidRequest, std::move(text)); }
AppError AppError::upstream(std::string text) { return AppError(Kind::Upstream, std::move(text)); }
AppError AppError::routing(std::string text) { return AppError(Kind::Routing, std::move(text)); }
AppError AppError::tool_execution(std::string text) { return AppError(Kind::ToolExecution, std::move(text)); }

std::string_view AppError::kind_name() const { return info(kind_).name; }
std::string_view AppError::code() const { return info(kind_).code; }
std::uint16_t AppError::status() const { return info(kind_).status; }

std::string AppError::message() const {
  // For example, timeout("slow") gives "Timeout error: slow"; wrapped errors add their display()
  // text after the prefix.
  std::string out(info(kind_).prefix);
  std::visit(Overload{
                 [&](const std::string& s) { out += s; },
                 [&](const config::ConfigError& e) { out += e.display(); },
                 [&](const platform::net::HttpError& e) { out += e.display(); },
                 [&](const platform::json::Error& e) { out += e.display(); },
                 [&](const platform::io::IoError& e) { out += e.display(); },
             },
             payload_);
  return out;
}

std::string AppError::debug_text() const {
  // For example, llm("x") gives Llm("x"), with the text quoted by append_debug_quote.
  std::string out(info(kind_).name);
  out += '(';
  std::visit(Overload{
                 [&](const std::string& s) { platform::text::append_debug_quote(out, s); },
                 [&](const config::ConfigError& e) { out += e.debug(); },
                 [&](const platform::net::HttpError& e) { out += e.debug(); },
                 [&](const platform::json::Error& e) {
                   // JSON errors are formatted here rather than through a debug() call: the
                   // path-prefixed message is quoted and followed by line and column.
                   out += fmt::format("Error({}, line: {}, column: {})",
                                      platform::text::debug_quote(json_message(e)), e.line, e.column);
                 },
                 [&](const platform::io::IoError& e) { out += e.debug(); },
             },
             payload_);
  out += ')';
  return out;
}

std::optional<std::string> AppError::cause_text() const {
  // Plain text payloads have no separate cause and give nullopt; each wrapped error type gives its
  // display() text.
  return std::visit(Overload{
                        [](const std::string&) -> std::optional<std::string> { return std::nullopt; },
                        [](const config::ConfigError& e) -> std::optional<std::string> { return e.display(); },
                        [](const platform::net::HttpError& e) -> std::optional<std::string> { return e.display(); },
                        [](const platform::json::Error& e) -> std::optional<std::string> { return e.display(); },
                        [](const platform::io::IoError& e) -> std::optional<std::string> { return e.display(); },
                    },
                    payload_);
}

// Rvalue-qualified, so it can only be called on a temporary or a moved-from handle, which marks
// the error as used up.
platform::net::Response AppError::to_response() && {
  namespace json = platform::json;
  json::Object inner;
  inner.set("code", json::Value(std::string(code())));
  inner.set("message", json::Value(message()));
  json::Object outer;
  // The code and message sit in an inner object nested under "error".
  outer.set("error", json::Value(std::move(inner)));

  platform::net::Response response;
  // Status comes from the table, e.g. 400 for InvalidRequest and 504 for Timeout.
  response.status = status();
  response.headers.set("content-type", "application/json");
  response.body = json::to_string(json::Value(std::move(outer)));
  return response;
}

}  // namespace vellgard::error
