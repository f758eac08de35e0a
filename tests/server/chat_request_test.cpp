/*
 * Tests the pieces that read an incoming chat request. extract_chat_request checks the content
 * type first, then the body size, then JSON syntax, then whether the JSON fits the request type,
 * and answers each refusal with a plain-text response of its own status. authorization_value and
 * bypass_flag look only at the first value of their header, and intent_in_list matches intent
 * names ignoring ASCII case. usage_counts reads token counts from an upstream reply only when the
 * whole body is well-formed JSON.
 */
#include "server/chat_request.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "server/usage.hpp"

namespace vellgard::server {
namespace {

using platform::net::Headers;
using platform::net::Request;

// The smallest body that decodes: a model and an empty message list.
constexpr const char* kValidBody = R"({"model":"m","messages":[]})";

// Builds a POST to the chat route; passing std::nullopt leaves out the content-type header
// altogether, which is not the same as an empty value.
Request json_request(std::string body, std::optional<std::string> content_type = "application/json") {
  Request r;
  r.method = "POST";
  r.target = "/v1/chat/completions";
  if (content_type) r.headers.add("content-type", *content_type);
  r.body = std::move(body);
  return r;
}

TEST(ExtractChatRequest, RefusalsCarryTheirStatusAndText) {
  struct Case {
    const char* name;
    Request request;
    std::uint16_t status;
    std::string text;
  };
  // These are fixed prefixes: syntax and data errors append the decoder's message with the line
  // and column where it stopped.
  const std::string kNoJson = "Expected request with `Content-Type: application/json`";
  const std::string kTooLarge = "Failed to buffer the request body: length limit exceeded";
  const std::string kSyntax = "Failed to parse the request body as JSON: ";
  const std::string kData = "Failed to deserialize the JSON body into the target type: ";
  // A body of exactly the limit is refused only because body_too_large is set, so the flag, not
  // the length alone, marks a cut body.
  Request cut = json_request(std::string(platform::net::kDefaultBodyLimit, ' '));
  cut.body_too_large = true;
  // A GET with neither a body nor a content type is refused for its missing type, not for its
  // method.
  Request no_type_get = json_request("", std::nullopt);
  no_type_get.method = "GET";

  std::vector<Case> cases;
  cases.push_back({"no content type", json_request(kValidBody, std::nullopt), 415, kNoJson});
  cases.push_back({"GET without body or type", std::move(no_type_get), 415, kNoJson});
  cases.push_back({"plain text", json_request(kValidBody, "text/plain"), 415, kNoJson});
  // The content type is tested before the body.
  cases.push_back({"plain text and too large", json_request(std::string(3'000'000, ' '), "text/plain"), 415, kNoJson});
  cases.push_back({"cut at the limit", std::move(cut), 413, kTooLarge});
  // With the flag left unset, a body longer than the limit is refused by its length alone.
  cases.push_back({"one byte over the limit", json_request(std::string(2'097'153, ' ')), 413, kTooLarge});
  // Columns count bytes from 1 on the line: a lone brace stops at column 1 and the empty body at
  // column 0.
  cases.push_back({"single brace", json_request("{"), 400, kSyntax + "EOF while parsing an object at line 1 column 1"});
  cases.push_back({"empty body", json_request(""), 400, kSyntax + "EOF while parsing a value at line 1 column 0"});
  cases.push_back({"not JSON", json_request("model=m"), 400, kSyntax + "expected value at line 1 column 1"});
  // Column 13 is the closing brace of this 13-byte body, where the missing field is noticed.
  cases.push_back({"messages missing", json_request(R"({"model":"m"})"), 422,
                   kData + "missing field `messages` at line 1 column 13"});
  // Role names are matched case-sensitively, so User is refused; the message gives the path of the
  // field and lists every accepted role.
  cases.push_back({"unknown role", json_request(R"({"model":"m","messages":[{"role":"User","content":"x"}]})"), 422,
                   kData + "messages[0].role: unknown variant `User`, expected one of `system`, `user`, "
                           "`assistant`, `tool` at line 1 column 40"});
  // A null content fits none of the shapes that message content can take.
  cases.push_back({"null content", json_request(R"({"model":"m","messages":[{"role":"user","content":null}]})"),
                   422,
                   kData + "messages[0].content: data did not match any variant of untagged enum MessageContent at "
                           "line 1 column 55"});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = extract_chat_request(c.request);
    ASSERT_FALSE(result);
    const auto& response = result.error();
    EXPECT_EQ(response.status, c.status);
    // Every refusal carries a plain-text UTF-8 content type and a whole body that is not streamed.
    EXPECT_EQ(response.headers.get("content-type"), "text/plain; charset=utf-8");
    ASSERT_FALSE(response.is_stream());
    EXPECT_EQ(std::get<std::string>(response.body), c.text);
  }
}

// Accepted values have type application and either subtype json or a subtype ending in +json. Any
// ASCII case is allowed, as are blanks around the value, a trailing semicolon and well-formed
// parameters, whose values may be quoted strings with escapes. Refused values include other types,
// subtypes that only start with json, blanks inside the media type, a parameter without a name or
// value, an unclosed quote, a value containing a blank, and non-ASCII bytes.
TEST(ExtractChatRequest, ContentTypeMustBeAJsonMediaType) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"application/json", true},
      {"Application/JSON", true},
      {"application/json; charset=utf-8", true},
      {"application/json;charset=\"utf-8\"", true},
      {"application/json ; a=b;c=\"q\\\"d\"", true},
      {"application/json;", true},
      {"application/vnd.api+json", true},
      {"application/ld+JSON; profile=x", true},
      {" application/json ", true},
      {"text/json", false},
      {"text/plain+json", false},
      {"application/jsonp", false},
      {"application/json-patch", false},
      {"application/json+xml", false},
      {"application", false},
      {"application/", false},
      {"/json", false},
      {"application /json", false},
      {"application/ json", false},
      {"application/json x", false},
      {"application/json; charset", false},
      {"application/json; =x", false},
      {"application/json; a=", false},
      {"application/json; a=\"open", false},
      {"application/json; a=b c", false},
      {"application/json\xc3\xa9", false},
      {"", false},
  };
  for (const auto& [value, accepted] : cases) {
    SCOPED_TRACE(value);
    auto result = extract_chat_request(json_request(kValidBody, value));
    // The body is always valid here, so each refused content type must give 415 on its own.
    ASSERT_EQ(result.has_value(), accepted);
    if (!accepted) {
      EXPECT_EQ(result.error().status, 415);
    }
  }
}

TEST(ExtractChatRequest, ReadsTheRequestAndIgnoresWhatFollowsIt) {
  // Leading blanks and anything after the first complete JSON value are ignored here, unlike
  // usage_counts below, which refuses trailing text.
  auto result = extract_chat_request(
      json_request(R"(  {"model":"gpt","messages":[{"role":"user","content":"hi"}],"stream":true} trailing {)"));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->model, "gpt");
  ASSERT_EQ(result->messages.size(), 1u);
  EXPECT_EQ(result->messages[0].content.text(), "hi");
  EXPECT_EQ(result->stream, true);
}

// Adds the entries in order and keeps repeated names as separate entries, which the first-value
// cases rely on.
Headers with(const std::vector<std::pair<std::string, std::string>>& entries) {
  Headers h;
  for (const auto& [name, value] : entries) h.add(name, value);
  return h;
}

// Only the first authorization header counts: a valid first value is returned even when a later
// one is bad, and a bad first value gives nothing even when a later one is good. Visible ASCII,
// space and tab pass, while DEL, other control bytes and any byte above 0x7F refuse the value. An
// empty value is returned as an empty string, unlike an absent header.
TEST(AuthorizationValue, OnlyVisibleAsciiAndTabs) {
  struct Case {
    Headers headers;
    std::optional<std::string> value;
  };
  const std::vector<Case> cases = {
      {with({}), std::nullopt},
      {with({{"authorization", "Bearer sk-1 ~"}}), "Bearer sk-1 ~"},
      {with({{"authorization", ""}}), ""},
      {with({{"authorization", "a\tb"}}), "a\tb"},
      {with({{"authorization", "Bearer \xc3\xa9"}}), std::nullopt},
      {with({{"authorization", "a\x7f"}}), std::nullopt},
      {with({{"authorization", "a\x01"}}), std::nullopt},
      {with({{"authorization", "\xff"}, {"authorization", "ok"}}), std::nullopt},
      {with({{"authorization", "first"}, {"authorization", "\xff"}}), "first"},
  };
  for (const auto& c : cases) EXPECT_EQ(authorization_value(c.headers), c.value);
}

// Only the first bypass header is read, and it must be exactly the four letters of true in any
// ASCII case; blanks, other words, a prefix or a non-ASCII letter give false.
TEST(BypassFlag, FirstValueIsTrueInAnyAsciiCase) {
  const std::vector<std::pair<Headers, bool>> cases = {
      {with({{"x-vellgard-bypass", "true"}}), true},
      {with({{"x-vellgard-bypass", "TRUE"}}), true},
      {with({{"x-vellgard-bypass", "tRuE"}}), true},
      {with({}), false},
      {with({{"x-vellgard-bypass", "true "}}), false},
      {with({{"x-vellgard-bypass", " true"}}), false},
      {with({{"x-vellgard-bypass", "1"}}), false},
      {with({{"x-vellgard-bypass", "yes"}}), false},
      {with({{"x-vellgard-bypass", ""}}), false},
      {with({{"x-vellgard-bypass", "tru"}}), false},
      {with({{"x-vellgard-bypass", "tr\xc3\xbc" "e"}}), false},
      {with({{"x-vellgard-bypass", "false"}, {"x-vellgard-bypass", "true"}}), false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(bypass_flag(cases[i].first), cases[i].second);
  }
}

// A name in the list makes the intent a member when it equals the intent's name ignoring ASCII
// case. The underscore in simple_code must be there, blanks are not trimmed, and a name with
// non-ASCII bytes never matches.
TEST(IntentInList, NamesMatchIgnoringAsciiCase) {
  using intent::Intent;
  struct Case {
    std::vector<std::string> names;
    Intent intent;
    bool in;
  };
  const std::vector<Case> cases = {
      {{"shell"}, Intent::Shell, true},
      {{"DEBUG", "Meta"}, Intent::Meta, true},
      {{"simple_code"}, Intent::SimpleCode, true},
      {{"unknown"}, Intent::Unknown, true},
      {{}, Intent::Shell, false},
      {{"SIMPLECODE"}, Intent::SimpleCode, false},
      {{"shell "}, Intent::Shell, false},
      {{"SHELL"}, Intent::Debug, false},
      {{"\xc5\xbfhell"}, Intent::Shell, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.intent.name());
    EXPECT_EQ(intent_in_list(c.names, c.intent), c.in);
  }
}

// usage_counts returns nothing unless the body is one well-formed JSON value with only blanks
// around it. Otherwise it reads prompt_tokens and completion_tokens from the top-level usage
// object, each as a non-negative integer that fits in 64 bits. Any other value, a missing member,
// or a usage that is not an object gives 0 for that count.
TEST(UsageCounts, IntegersUnderUsageElseZeroAndNothingForNonJson) {
  using Counts = std::optional<std::pair<std::uint64_t, std::uint64_t>>;
  // Wraps a pair in an engaged optional, so cases read as counts(prompt, completion).
  const auto counts = [](std::uint64_t p, std::uint64_t c) { return Counts{{p, c}}; };
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // 2^64 - 1 is kept, but one more becomes 0, and 12.0, 1e2, -1 and -0 all count as 0. With
  // repeated keys the later one wins, so a later null or string zeroes a count, and escaped key
  // names match after unescaping. The check is strict: raw tabs or control bytes in strings, bad
  // UTF-8, a lone surrogate escape, an unknown escape, a leading zero, 1e400, or more than 126
  // arrays nested inside the outer object refuse the whole body. A 299-digit integer still parses
  // and counts as 0.
  const std::vector<std::pair<std::string, Counts>> cases = {
      {R"({"usage":{"prompt_tokens":12,"completion_tokens":5}})", counts(12, 5)},
      {" \n{\"usage\":{\"completion_tokens\":5,\"prompt_tokens\":12,\"total_tokens\":17}}\r\n\t", counts(12, 5)},
      {R"({"usage":{"prompt_tokens":18446744073709551615,"completion_tokens":0}})", counts(kMax, 0)},
      {R"({"usage":{"prompt_tokens":18446744073709551616,"completion_tokens":1}})", counts(0, 1)},
      {R"({"usage":{"prompt_tokens":12.0,"completion_tokens":1e2}})", counts(0, 0)},
      {R"({"usage":{"prompt_tokens":-1,"completion_tokens":-0}})", counts(0, 0)},
      {R"({"usage":{"prompt_tokens":"12","completion_tokens":null}})", counts(0, 0)},
      {R"({"usage":{"prompt_tokens":7}})", counts(7, 0)},
      {R"({"usage":null})", counts(0, 0)},
      {R"({"usage":[12,5]})", counts(0, 0)},
      {R"({"Usage":{"prompt_tokens":12,"completion_tokens":5}})", counts(0, 0)},
      {R"({"prompt_tokens":12,"completion_tokens":5})", counts(0, 0)},
      {R"({"error":{"message":"no"}})", counts(0, 0)},
      {"[]", counts(0, 0)},
      {"\"text\"", counts(0, 0)},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"Unauthorized", std::nullopt},
      {R"({"usage":{"prompt_tokens":12)", std::nullopt},
      {R"({"usage":{"prompt_tokens":12,"completion_tokens":5}} {})", std::nullopt},
      {R"({"usage":{"prompt_tokens":1e400}})", std::nullopt},
      // A key given twice counts with its later value.
      {R"({"usage":{"prompt_tokens":1,"completion_tokens":2},"usage":{"prompt_tokens":3}})", counts(3, 0)},
      {R"({"usage":{"prompt_tokens":1,"completion_tokens":2},"usage":null})", counts(0, 0)},
      {R"({"usage":{"prompt_tokens":1,"prompt_tokens":"1","completion_tokens":2}})", counts(0, 2)},
      {R"({"\u0075sage":{"prompt_tokens":4,"completion_tokens":5}})", counts(4, 5)},
      {R"({"choices":[{"usage":{"prompt_tokens":1,"completion_tokens":1}}]})", counts(0, 0)},
      // The whole document is checked, also where no count is read.
      {R"({"usage":{"prompt_tokens":1,"completion_tokens":2},"id":"\q"})", std::nullopt},
      {R"({"id":"\ud800","usage":{"prompt_tokens":1,"completion_tokens":2}})", std::nullopt},
      {R"({"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":01}})", std::nullopt},
      // Escapes, non-ASCII text, exponents, blanks and empty containers
      // elsewhere leave the counts as they are; what the reading refuses
      // anywhere in the body leaves no counts.
      {R"({"id":"caf\u00e9 \"q\" \ud83d\ude00 \n","model":"é","usage":{"prompt_tokens":3,"completion_tokens":4}})", counts(3, 4)},
      {R"({"a":{},"b":[],"c":[{},[[]]],"d":[true,false,null,-0,0.5,-1.5e3,2E+2],"usage":{"prompt_tokens":3,"completion_tokens":4}})",
       counts(3, 4)},
      {" { \"usage\" : { \"prompt_tokens\" : 3 ,\n\"completion_tokens\"\t:\r4 } } ", counts(3, 4)},
      {R"({"usagé":{"prompt_tokens":3,"completion_tokens":4}})", counts(0, 0)},
      {"{\"id\":\"" + std::string(20, 'a') + "\xc3\xa9" + std::string(20, 'b') + "\",\"usage\":{\"prompt_tokens\":3,\"completion_tokens\":4}}",
       counts(3, 4)},
      {"{\"id\":\"" + std::string(20, 'a') + "\xc3\x28" + std::string(20, 'b') + "\",\"usage\":{\"prompt_tokens\":3,\"completion_tokens\":4}}",
       std::nullopt},
      {"{\"id\":\"" + std::string(20, 'a') + "\t" + std::string(20, 'b') + "\",\"usage\":{\"prompt_tokens\":3,\"completion_tokens\":4}}",
       std::nullopt},
      {R"({"usage":{"prompt_tokens":3,"completion_tokens":4,"x":{"prompt_tokens":9}}})", counts(3, 4)},
      {"{\"usage\":{\"prompt_tokens\":" + std::string(299, '1') + ",\"completion_tokens\":4}}", counts(0, 4)},
      {"{\"usage\":{\"prompt_tokens\":3,\"completion_tokens\":4},\"x\":1" + std::string(400, '0') + "}", std::nullopt},
      {"{\"id\":\"\xff\",\"usage\":{\"prompt_tokens\":3,\"completion_tokens\":4}}", std::nullopt},
      {"{\"id\":\"a\x01\",\"usage\":{\"prompt_tokens\":3,\"completion_tokens\":4}}", std::nullopt},
      {R"({"usage":{"prompt_tokens":3,"completion_tokens":4},"x":tru})", std::nullopt},
      {R"({"usage":{"prompt_tokens":3,"completion_tokens":4},"x":-})", std::nullopt},
      {R"({"usage":{"prompt_tokens":3,"completion_tokens":4},"x":1.})", std::nullopt},
      {R"({"usage":{"prompt_tokens":3,"completion_tokens":4},"x":1e})", std::nullopt},
      {R"({"usage":{"prompt_tokens":3,"completion_tokens":4},"x":[1,]})", std::nullopt},
      {R"({"usage":{"prompt_tokens":3,"completion_tokens":4},"x":[1 2]})", std::nullopt},
      {R"({"usage":{"prompt_tokens":3,"completion_tokens":4},"x":{"a" 1}})", std::nullopt},
      {R"({"usage":{"prompt_tokens":3,"completion_tokens":4},})", std::nullopt},
      {R"({"usage":{"prompt_tokens":3,"completion_tokens":4},"x":[}})", std::nullopt},
      {R"({"usage":{"prompt_tokens":3,"completion_tokens":4}})" "\n\"", std::nullopt},
      {"{\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":2},\"x\":" + std::string(126, '[') +
           std::string(126, ']') + "}",
       counts(1, 2)},
      {"{\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":2},\"x\":" + std::string(127, '[') +
           std::string(127, ']') + "}",
       std::nullopt},
  };
  // The body is the trace, so a failing case shows which input it was.
  for (const auto& [body, want] : cases) {
    SCOPED_TRACE(body);
    EXPECT_EQ(usage_counts(body), want);
  }
}

}  // namespace
}  // namespace vellgard::server
