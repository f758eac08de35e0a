#include "error/app_error.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace vellgard::error {
namespace {

std::string body_of(AppError e) {
  auto response = std::move(e).to_response();
  return std::get<std::string>(response.body);
}

struct KindCase {
  AppError error;
  std::string_view name;
  std::string_view code;
  std::uint16_t status;
  std::string message;
};

std::vector<KindCase> all_kinds() {
  platform::json::Error json_error;
  json_error.message = "EOF while parsing an object";
  json_error.line = 1;
  json_error.column = 1;
  platform::net::HttpError http_error;
  http_error.kind = platform::net::HttpError::Kind::Request;
  http_error.url = "http://127.0.0.1:9/chat/completions";
  return {
      {AppError::config(config::ConfigError::validation("x")), "Config", "CONFIG_ERROR", 500,
       "Configuration error: Invalid configuration: x"},
      {AppError::http(http_error), "Http", "HTTP_ERROR", 502,
       "HTTP request error: " + http_error.display()},
      {AppError::json(json_error), "Json", "JSON_ERROR", 400, "JSON error: " + json_error.display()},
      {AppError::llm("t"), "Llm", "LLM_ERROR", 502, "LLM inference error: t"},
      {AppError::intent("t"), "Intent", "INTENT_ERROR", 500, "Intent classification error: t"},
      {AppError::image("t"), "Image", "IMAGE_ERROR", 422, "Image processing error: t"},
      {AppError::io(platform::io::IoError::from_errno(98)), "Io", "IO_ERROR", 500,
       "IO error: Address already in use (os error 98)"},
      {AppError::timeout("t"), "Timeout", "TIMEOUT_ERROR", 504, "Timeout error: t"},
      {AppError::invalid_request("t"), "InvalidRequest", "INVALID_REQUEST", 400, "Invalid request: t"},
      {AppError::upstream("t"), "Upstream", "UPSTREAM_ERROR", 502, "Upstream error: t"},
      {AppError::routing("t"), "Routing", "ROUTING_ERROR", 500, "Routing error: t"},
      {AppError::tool_execution("t"), "ToolExecution", "TOOL_EXECUTION_ERROR", 500, "Tool execution error: t"},
  };
}

TEST(AppError, EveryKindHasItsNameCodeStatusMessageAndReply) {
  auto cases = all_kinds();
  ASSERT_EQ(cases.size(), 12u);
  int expected_kind = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(static_cast<int>(c.error.kind()), expected_kind++);
    EXPECT_EQ(c.error.kind_name(), c.name);
    EXPECT_EQ(c.error.code(), c.code);
    EXPECT_EQ(c.error.status(), c.status);
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_TRUE(c.error.debug_text().starts_with(std::string(c.name) + "("));
    EXPECT_TRUE(c.error.debug_text().ends_with(")"));

    auto response = AppError(c.error).to_response();
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.headers.get("content-type"), "application/json");
    ASSERT_FALSE(response.is_stream());
    // The message of every row above needs no escaping.
    EXPECT_EQ(std::get<std::string>(response.body),
              "{\"error\":{\"code\":\"" + std::string(c.code) + "\",\"message\":\"" + c.message + "\"}}");
  }
}

TEST(AppError, ReplyEscapesQuoteBackslashAndControlsAndKeepsUtf8) {
  EXPECT_EQ(body_of(AppError::upstream("a\"b\\c\nd\x01 \xC3\xA9")),
            "{\"error\":{\"code\":\"UPSTREAM_ERROR\",\"message\":\"Upstream error: a\\\"b\\\\c\\nd\\u0001 \xC3\xA9\"}}");
}

TEST(AppError, EmptyTextGivesThePrefixAlone) {
  EXPECT_EQ(AppError::upstream("").message(), "Upstream error: ");
  EXPECT_EQ(AppError::upstream("").debug_text(), "Upstream(\"\")");
}

TEST(AppError, DebugTextOfEachPayloadKind) {
  EXPECT_EQ(AppError::upstream("say \"hi\"\n\ttab").debug_text(), "Upstream(\"say \\\"hi\\\"\\n\\ttab\")");
  EXPECT_EQ(AppError::config(config::ConfigError::validation("Invalid bind address: invalid socket address syntax"))
                .debug_text(),
            "Config(Validation(\"Invalid bind address: invalid socket address syntax\"))");
  EXPECT_EQ(AppError::io(platform::io::IoError::from_errno(98)).debug_text(),
            "Io(Os { code: 98, kind: AddrInUse, message: \"Address already in use\" })");
  EXPECT_EQ(AppError::io(platform::io::IoError::custom("Other", "Server error: x")).debug_text(),
            "Io(Custom { kind: Other, error: \"Server error: x\" })");
  platform::json::Error json_error;
  json_error.category = platform::json::Error::Category::Data;
  json_error.message = "missing field `messages`";
  json_error.line = 1;
  json_error.column = 17;
  EXPECT_EQ(AppError::json(json_error).debug_text(), "Json(Error(\"missing field `messages`\", line: 1, column: 17))");
  json_error.path = "messages[0]";
  EXPECT_EQ(AppError::json(json_error).debug_text(),
            "Json(Error(\"messages[0]: missing field `messages`\", line: 1, column: 17))");
  platform::net::HttpError http_error;
  EXPECT_EQ(AppError::http(http_error).debug_text(), "Http(" + http_error.debug() + ")");
}

TEST(AppError, CauseOnlyForWrappingKinds) {
  EXPECT_EQ(AppError::upstream("x").cause_text(), std::nullopt);
  EXPECT_EQ(AppError::config(config::ConfigError::validation("v")).cause_text(), "Invalid configuration: v");
  EXPECT_EQ(AppError::io(platform::io::IoError::from_errno(98)).cause_text(), "Address already in use (os error 98)");
}

}  // namespace
}  // namespace vellgard::error
