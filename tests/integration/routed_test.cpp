// The routed path end to end: requests that are neither bypassed, nor
// addressed to the local model, nor fast-routed go through the request
// pipeline. A fake local model server answers the classification request, a
// fake remote API the forwarded request; what both receive, what the client
// gets back, the log lines and the /stats counters are read from the outside.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <regex>

#include "integration/support/proxy_fixture.hpp"
#include "integration/support/support.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/value.hpp"
#include "server/routed.hpp"

namespace vellgard::testing {
namespace {

namespace json = platform::json;

// Every classification request the fake local model server records must carry this path as its
// target. The expected failure URLs are built by appending it to a server's URL, as in the
// down-server and time-limit cases.
constexpr const char* kLlmPath = "/llm/v1/chat/completions";
// An image part carries this URL and contributes no text. It adds nothing to the classification
// text and nothing to forwarded_text_bytes.
constexpr std::string_view kImageUrl = "data:image/png;base64,iVBORw0KGgo=";

// The classifier prompt as the local model must receive it, written out
// line by line from its definition rather than taken from the code.
const std::string& classifier_prompt() {
  // The lambda runs once, on the first call, and later calls return the same string. Lines are
  // joined by single line feeds with none at the end, and each empty entry becomes a blank line.
  static const std::string prompt = [] {
    const char* lines[] = {
        "You are an intent classifier for a code assistant.",
        "Classify the user's request into one of these categories:",
        "",
        "- SHELL: File operations, greps, listings, basic scripting (ls, find, grep, cat, etc.)",
        "- SIMPLE_CODE: One-liner fixes, syntax questions, regex help, small code changes",
        "- DEBUG: Error log analysis, stack trace investigation, debugging help",
        "- ARCHITECTURE: Design discussions, refactoring plans, new features, system design",
        "- EXPLORATION: \"How does this work?\", \"Find where X is defined\", understanding codebases",
        "- REVIEW: Code review, security audit, performance analysis",
        "- META: Questions about the AI itself, conversation management",
        "- VISION: User references an image, screenshot, or diagram",
        "",
        "Respond with a JSON object:",
        "{\"intent\": \"CATEGORY\", \"confidence\": 0.0-1.0, \"reasoning\": \"brief explanation\", \"sub_intent\": optional}",
        "",
        "Only output the JSON, nothing else.",
    };
    // Start from the first line so the separator goes only between lines. For example, the entries
    // "A", "" and "B" join to "A\n\nB".
    std::string out = lines[0];
    for (std::size_t i = 1; i < std::size(lines); ++i) out += std::string("\n") + lines[i];
    return out;
  }();
  return prompt;
}
// Every classification request sends this text as its system message, through classification_body.
constexpr std::string_view kClassifierSystem =
    "You are a JSON-only response bot. Respond with valid JSON only, no markdown.";

// A JSON string literal. The texts of these tests hold no control
// characters besides line feeds.
std::string quoted(std::string_view text) {
  // Only the quote, the backslash and the line feed are escaped. Any other control character would
  // go into the literal raw, so callers keep such characters out of their texts.
  std::string out = "\"";
  for (char c : text) {
    // A quote or backslash gets a backslash in front of it. For example, a"b becomes a\"b between
    // the outer quotes.
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      // A line feed becomes the two characters backslash and n, so a multi-line text still fits on
      // one JSON line.
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out + '"';
}

std::string text_message(std::string_view role, std::string_view text) {
  // The doubled braces are fmt escapes for literal braces. For example, role "user" with text hi
  // gives {"role":"user","content":"hi"}.
  return fmt::format(R"({{"role":"{}","content":{}}})", role, quoted(text));
}
// An OpenAI-style image part with no text.
std::string image_part() { return fmt::format(R"({{"type":"image_url","image_url":{{"url":{}}}}})", quoted(kImageUrl)); }
std::string text_part(std::string_view text) { return fmt::format(R"({{"type":"text","text":{}}})", quoted(text)); }
std::string parts_message(std::string_view role, std::initializer_list<std::string> parts) {
  // The parts are joined with a bare comma and no spaces. Bodies are compared byte for byte, so
  // the spacing has to match what the proxy writes.
  return fmt::format(R"({{"role":"{}","content":[{}]}})", role, fmt::join(parts, ","));
}

// A request in the writer's canonical form: model, messages, then `rest`
// (further members, already written).
std::string chat_body(std::string_view model, const std::vector<std::string>& messages, std::string_view rest = "") {
  // A comma is written only when `rest` is non-empty. An empty `rest` ends the object right after
  // the messages array, as in {"model":"gpt-x","messages":[...]}.
  return fmt::format(R"({{"model":{},"messages":[{}]{}{}}})", quoted(model), fmt::join(messages, ","),
                     rest.empty() ? "" : ",", rest);
}
// This is a one-message request for model gpt-x. Tests use it where only the classification or the
// route matters.
std::string user_request(std::string_view text) { return chat_body("gpt-x", {text_message("user", text)}); }

// What the local model server must receive to classify `user_text`.
std::string classification_body(std::string_view user_text) {
  // The user message is the prompt, two line feeds, "User request:", a line feed, then the text.
  // For "ls" it ends in "nothing else.\n\nUser request:\nls". The sampling members follow the
  // messages in this order.
  return chat_body(kLocalModel,
                   {text_message("system", kClassifierSystem),
                    text_message("user", classifier_prompt() + "\n\nUser request:\n" + std::string(user_text))},
                   R"("temperature":0.1,"top_p":0.9,"stream":false)");
}

// A completion of the local model whose message holds `text`.
Reply model_reply(std::string_view text) {
  // Everything except the message content is fixed. The content is itself JSON text, so quoted()
  // escapes its quotes before it is placed inside the outer JSON.
  return Reply::json(200, fmt::format(R"({{"id":"c-1","object":"chat.completion","created":1,"model":"local-model",)"
                                      R"("choices":[{{"index":0,"message":{{"role":"assistant","content":{}}},)"
                                      R"("finish_reason":"stop"}}],)"
                                      R"("usage":{{"prompt_tokens":1,"completion_tokens":1,"total_tokens":2}}}})",
                                      quoted(text)));
}
// fmt writes the double in its shortest form, so 0.9 appears as 0.9 and 0.95 as 0.95. The intent
// goes in exactly as given, including lower case.
Reply classified_as(std::string_view intent, double confidence) {
  return model_reply(fmt::format(R"({{"intent": "{}", "confidence": {}, "reasoning": "looks like it"}})", intent,
                                 confidence));
}

// "line 1\nline 2\n...": `count` numbered lines, without a final line feed.
std::string numbered_lines(std::string_view word, int count) {
  std::string out;
  for (int i = 1; i <= count; ++i) out += fmt::format("{}{} {}", i == 1 ? "" : "\n", word, i);
  return out;
}

// A conversation that compression changes: its second message is a user
// message of 25 lines, cut to 20 under a header line; the long assistant
// message and the system message pass unchanged, and so does the latest
// user message with its image.
struct Conversation {
  // At 25 lines this message is long enough to be cut, and the expected form below keeps 20 of
  // them.
  std::string long_user = numbered_lines("line", 25);
  // The expected compressed form is a header line, the first 20 lines, then a final line feed that
  // the uncut text lacks.
  std::string cut_user = "[Output truncated: 25 lines -> showing first 20]\n" + numbered_lines("line", 20) + "\n";
  // This assistant text is 230 bytes (nine lines of 6 bytes, 21 of 7, and 29 line feeds), and the
  // expected forwarded body leaves it untouched.
  std::string assistant = numbered_lines("step", 30);
  std::string latest = "what does this diagram show";
  // These members follow the messages in both sent() and forwarded(). The proxy must therefore
  // pass them through in this order and form.
  std::string rest =
      R"("temperature":0.5,"top_p":0.25,"max_tokens":64,"stream":false,"stream_options":{"include_usage":true},)"
      R"("tools":[{"type":"function","function":{"name":"read_file","description":"Reads a file",)"
      R"("parameters":{"properties":{"path":{"type":"string"}},"type":"object"}}}],"tool_choice":"auto","stop":["END"])";

  // Only the second message differs between the sent and the forwarded body. Any other change the
  // proxy makes fails the byte comparison.
  std::string body(const std::string& user) const {
    return chat_body("gpt-x",
                     {text_message("system", "be brief"), text_message("user", user), text_message("assistant", assistant),
                      parts_message("user", {text_part(latest), image_part()})},
                     rest);
  }
  std::string sent() const { return body(long_user); }
  std::string forwarded() const { return body(cut_user); }
  // The texts of the forwarded messages, in bytes.
  std::size_t forwarded_text_bytes() const {
    // Only the message texts count: 8 bytes for "be brief", the cut user text, 230 for the
    // assistant text and 27 for the latest text. Roles, JSON syntax and the image URL are left
    // out, and the connect-failure log line reports this sum as body_bytes.
    return std::string_view("be brief").size() + cut_user.size() + assistant.size() + latest.size();
  }
};

std::uint64_t unix_now() {
  // Whole seconds since the Unix epoch, the unit in which the completion's "created" field is
  // compared.
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// Each test runs once per protocol value from the suite instantiation.
class Routed : public ProxyFixture {
 protected:
  Routed() : ProxyFixture(kLlmPath) {}

  config::Config config() const override {
    // The base configuration is copied and only the fast-route list is changed, so all other
    // settings stay as ProxyFixture sets them.
    config::Config c = ProxyFixture::config();
    // Nothing is fast-routed: every request without the local model's name
    // takes the routed path.
    c.routing.fast_local_intents.clear();
    return c;
  }

  // The routed path's one INFO line for the request.
  static void expect_route_line(LogCapture& log, std::string_view intent, std::string_view route) {
    // The check is on exactly one line, so a second routing decision for the same request would
    // also fail.
    const auto lines = log.lines_with("vellgard::server: Intent: ");
    ASSERT_EQ(lines.size(), 1u) << log.text();
    // fmt prints the bool as true or false. For example, ("SHELL", "local_only") must end in
    // "Intent: SHELL, Route: local_only, Local: true". ends_with skips the timestamp prefix.
    const std::string want =
        fmt::format(" INFO vellgard::server: Intent: {}, Route: {}, Local: {}", intent, route, route == "local_only");
    EXPECT_TRUE(lines[0].ends_with(want)) << lines[0];
  }
  // The client got the proxy's own completion, for a prompt estimate of
  // `estimate`, made between `before` and the reply's arrival.
  static void expect_local_completion(const HttpResult& r, std::uint64_t estimate, std::uint64_t before) {
    // This is taken after the reply has arrived. Together with `before` it bounds "created" to
    // seconds, which the proxy read while the request was in flight.
    const std::uint64_t after = unix_now();
    ASSERT_EQ(r.curl_code, 0) << r.error;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.header_count("content-type"), 1u);
    auto doc = json::parse(r.body);
    // Each step checks for null, so a body that is not an object with an unsigned "created" fails
    // the ASSERT below instead of dereferencing null.
    const json::Object* o = doc ? doc->get_if<json::Object>() : nullptr;
    const json::Value* created = o != nullptr ? o->find("created") : nullptr;
    const auto* secs = created != nullptr ? created->get_if<std::uint64_t>() : nullptr;
    ASSERT_NE(secs, nullptr) << r.body;
    EXPECT_GE(*secs, before);
    EXPECT_LE(*secs, after);
    // Reading "created" back from the body leaves it as the one free value. Everything else must
    // equal the proxy's own builder byte for byte.
    EXPECT_EQ(r.body, server::local_completion_body(kLocalModel, estimate, *secs));
  }
};

// -------------------------------------------------------- classification

TEST_P(Routed, ClassificationRequestEmbedsTheLatestUserText) {
  struct Case {
    const char* name;
    std::vector<std::string> messages;
    // An empty string still means the local model is asked, with an empty request text.
    std::optional<std::string> user_text;  // absent: the local model is not asked
  };
  const std::vector<Case> cases = {
      {"plain text with quotes and a line feed",
       {text_message("user", "design a \"plugin\" system\nfor the build")},
       "design a \"plugin\" system\nfor the build"},
      {"the latest user message, not the last message",
       {text_message("user", "first question"), text_message("assistant", "an answer"),
        text_message("user", "second question"), text_message("assistant", "thinking")},
       "second question"},
      {"text parts joined by a line feed, images giving nothing",
       {parts_message("user", {text_part("look at"), image_part(), text_part("this diagram")})},
       "look at\nthis diagram"},
      {"only an image part", {parts_message("user", {image_part()})}, ""},
      {"no user message", {text_message("system", "be brief"), text_message("assistant", "hello")}, std::nullopt},
      {"an empty user message", {text_message("user", "")}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    // Both counters are taken per case, because the proxy and the fake servers run on across all
    // cases of this test.
    const std::size_t asked = llm_.requests().size();
    const std::size_t forwarded = remote_.requests().size();
    // A classification reply is queued only for cases that expect the local model to be asked.
    if (c.user_text) llm_.enqueue(classified_as("ARCHITECTURE", 0.9));

    // The authorization header is sent so the test can check that it does not reach the local
    // model.
    const HttpResult r = chat(chat_body("gpt-x", c.messages), {{"authorization", "Bearer sk-test"}});
    ASSERT_EQ(r.curl_code, 0) << r.error;
    EXPECT_EQ(r.status, 200) << r.body;
    ASSERT_EQ(remote_.requests().size(), forwarded + 1);
    // Without a user text the proxy skips classification without logging a failure. It routes as
    // UNKNOWN to the remote API.
    if (!c.user_text) {
      // Unknown with confidence 0, below the threshold: the remote API.
      EXPECT_EQ(llm_.requests().size(), asked);
      expect_route_line(log, "UNKNOWN", "remote_only");
      EXPECT_TRUE(log.lines_with("LLM classification failed").empty()) << log.text();
      continue;
    }
    ASSERT_EQ(llm_.requests().size(), asked + 1);
    const RecordedRequest sent = llm_.requests().back();
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.target, kLlmPath);
    EXPECT_EQ(sent.header("content-type"), "application/json");
    // The client's credentials are not copied onto the classification request.
    EXPECT_EQ(sent.header("authorization"), std::nullopt);
    EXPECT_EQ(sent.body, classification_body(*c.user_text));
    expect_route_line(log, "ARCHITECTURE", "remote_only");
  }
  // This pins the written-out prompt's length. An edit to any line of it changes this count.
  EXPECT_EQ(classifier_prompt().size(), 872u);  // the fixture itself
}

TEST_P(Routed, ClassificationFailuresFallBackToTheKeywordClassifier) {
  // The endpoint of the "local model server down" case points at this port.
  PortHolder closed(PortHolder::Mode::Refusing);
  const std::string down_url = fmt::format("http://127.0.0.1:{}{}", closed.port(), kLlmPath);
  // A 503 with a plain-text body. Its status text and body both appear in the expected log lines.
  Reply busy;
  busy.status = 503;
  busy.headers = {{"content-type", "text/plain"}};
  busy.body = "busy";
  struct Case {
    const char* name;
    std::function<void(config::Config&)> configure;  // may be empty
    std::optional<Reply> reply;                       // of the local model server
    std::string text;                                 // the user's, for the keyword classifier
    std::string warning;      // the WARN line's error text begins so
    std::string llm_line;     // the local model client's ERROR line, or empty
    const char* intent;
    const char* route;
  };
  const std::vector<Case> cases = {
      {"local model server down", [&](config::Config& c) { c.llm.endpoint = down_url; }, std::nullopt,
       "list the files", "HTTP request error: error sending request for url (" + down_url + ")",
       "ERROR vellgard::llm: LLM request error: error sending request for url (" + down_url + ")", "SHELL",
       "local_only"},
      {"503 from the local model server", {}, busy, "hello there",
       "LLM inference error: Request failed with status 503 Service Unavailable: busy",
       "ERROR vellgard::llm: LLM request failed: 503 Service Unavailable - busy", "UNKNOWN", "remote_only"},
      {"a reply text that holds no JSON", {}, model_reply("I would say it is a shell request"), "please run ls",
       "Intent classification error: Failed to parse intent classification: ", "", "SHELL", "local_only"},
      {"a reply that is not a completion", {}, Reply::json(200, R"({"choices":[]})"), "hello there",
       "LLM inference error: Failed to parse LLM response: ", "", "UNKNOWN", "remote_only"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts the proxy anew with its own configuration. That is why a count of 1 holds
    // after each case.
    config::Config cfg = config();
    if (c.configure) c.configure(cfg);
    start(cfg);
    if (c.reply) llm_.enqueue(*c.reply);
    LogCapture log;
    const std::size_t forwarded = remote_.requests().size();
    const std::string sent = user_request(c.text);
    const std::uint64_t before = unix_now();

    const HttpResult r = chat(sent);
    const bool local = std::string_view(c.route) == "local_only";
    if (local) {
      // The estimate is the text's byte length divided by 4, rounded down. "list the files" (14
      // bytes) and "please run ls" (13 bytes) both give 3.
      expect_local_completion(r, c.text.size() / 4, before);
      EXPECT_EQ(remote_.requests().size(), forwarded);
    } else {
      ASSERT_EQ(r.curl_code, 0) << r.error;
      EXPECT_EQ(r.status, 200);
      // No reply is queued at the fake remote API in these cases, and the client is expected to
      // get {} back.
      EXPECT_EQ(r.body, "{}");
      ASSERT_EQ(remote_.requests().size(), forwarded + 1);
      // A single short user message passes through compression unchanged, so the forwarded body is
      // the sent one.
      EXPECT_EQ(remote_.requests().back().body, sent);
    }
    const auto warnings = log.lines_with("LLM classification failed: ");
    ASSERT_EQ(warnings.size(), 1u) << log.text();
    // find is used rather than an exact match, because parse failures add detail after the
    // expected prefix.
    EXPECT_NE(warnings[0].find(" WARN vellgard::pipeline: LLM classification failed: " + c.warning), std::string::npos)
        << warnings[0];
    EXPECT_TRUE(warnings[0].ends_with(", falling back to fast classifier")) << warnings[0];
    // Parse failures leave no line from the local model client. Only the transport and status
    // failures have one.
    if (!c.llm_line.empty()) {
      const auto lines = log.lines_with("vellgard::llm: ");
      ASSERT_EQ(lines.size(), 1u) << log.text();
      EXPECT_NE(lines[0].find(c.llm_line), std::string::npos) << lines[0];
    }
    expect_route_line(log, c.intent, c.route);
    EXPECT_EQ(stats().get(local ? "local.requests" : "remote.requests"), 1u);
  }
}

TEST_P(Routed, LocalModelThatNeverAnswersFallsBackAtItsTimeLimit) {
  config::Config cfg = config();
  // A one-second limit keeps the wait short while the fake server holds the request without
  // answering.
  cfg.llm.timeout_secs = 1;
  start(cfg);
  llm_.enqueue(Reply::hold());
  const std::string url = llm_.url() + kLlmPath;
  const std::uint64_t before = unix_now();

  const HttpResult r = chat(user_request("please run ls"));
  // The estimate is 3, from 13 bytes of "please run ls" divided by 4.
  expect_local_completion(r, 3, before);
  EXPECT_TRUE(remote_.requests().empty());
  const auto warnings = log_.lines_with("LLM classification failed: ");
  ASSERT_EQ(warnings.size(), 1u) << log_.text();
  // Running out of time is reported with the same send-error wording as an unreachable server,
  // naming the local model's URL.
  EXPECT_NE(warnings[0].find(" WARN vellgard::pipeline: LLM classification failed: HTTP request error: "
                             "error sending request for url (" +
                             url + "), falling back to fast classifier"),
            std::string::npos)
      << warnings[0];
  expect_route_line(log_, "SHELL", "local_only");
}

// ------------------------------------------------------------ local only

TEST_P(Routed, LocalOnlyRouteAnswersWithTheProxysOwnCompletion) {
  struct Case {
    const char* name;
    std::function<void(config::Config&)> configure;
    Reply classification;
    std::vector<std::string> messages;
    std::uint64_t estimate;
    const char* intent;
    std::optional<std::size_t> planned;  // the number in the pre-executing line
  };
  // Texts of 10 bytes (five two-byte letters), 3 and 400 bytes: 2 + 0 + 100.
  const std::vector<std::string> texts = {text_message("system", "\xC3\xBC\xC3\xBC\xC3\xBC\xC3\xBC\xC3\xBC"),
                                          text_message("assistant", "yes"),
                                          text_message("user", std::string(400, 'a'))};
  // The second case is routed local even at confidence 0.1, because its intent is listed
  // lower-case in local_only_intents. With only image parts its estimate is 0. The third case's
  // 32-byte text gives an estimate of 8.
  const std::vector<Case> cases = {
      {"shell at high confidence", [](config::Config&) {}, classified_as("shell", 0.95), texts, 102, "SHELL",
       std::nullopt},
      {"an intent listed as local only, images only",
       [](config::Config& c) { c.routing.local_only_intents = {"debug"}; }, classified_as("DEBUG", 0.1),
       {parts_message("user", {image_part(), image_part()})}, 0, "DEBUG", std::nullopt},
      {"two planned commands", [](config::Config&) {}, classified_as("SHELL", 0.9),
       {text_message("user", "what's in src and how many files")}, 8, "SHELL", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config cfg = config();
    // Every case here supplies a configure function, so no empty check is needed.
    c.configure(cfg);
    start(cfg);
    llm_.enqueue(c.classification);
    LogCapture log;
    const std::size_t asked = llm_.requests().size();
    const std::uint64_t before = unix_now();

    const HttpResult r = chat(chat_body("gpt-x", c.messages), {{"authorization", "Bearer sk-test"}});
    expect_local_completion(r, c.estimate, before);
    // The planned commands do not reach the local model server, which gets only the
    // classification.
    EXPECT_EQ(llm_.requests().size(), asked + 1);  // the classification alone
    EXPECT_TRUE(remote_.requests().empty());

    const StatsReply s = stats();
    EXPECT_EQ(s.get("local.requests"), 1u);
    EXPECT_EQ(s.get("local.input_tokens_estimated"), c.estimate);
    EXPECT_EQ(s.get("remote.requests"), 0u);
    // The classification request sent to the local model is not counted under llm.requests.
    EXPECT_EQ(s.get("llm.requests"), 0u);
    EXPECT_NE(s.body.find(R"("per_model":{})"), std::string::npos) << s.body;

    expect_route_line(log, c.intent, "local_only");
    const auto pre = log.lines_with("Pre-executing");
    if (c.planned) {
      ASSERT_EQ(pre.size(), 1u) << log.text();
      EXPECT_TRUE(pre[0].ends_with(fmt::format(" INFO vellgard::server: Pre-executing {} local commands", *c.planned)))
          << pre[0];
    } else {
      EXPECT_TRUE(pre.empty()) << log.text();
    }
    // The local route skips the compression stage whose line the remote test expects once.
    EXPECT_TRUE(log.lines_with("Stage 2-4").empty()) << log.text();
    const auto done = log.lines_with("Pipeline completed in ");
    ASSERT_EQ(done.size(), 1u) << log.text();
    EXPECT_TRUE(done[0].ends_with(fmt::format("ms, intent={}, route=local_only", c.intent))) << done[0];
  }
}

// ---------------------------------------------------------- remote routes

TEST_P(Routed, RemoteRoutesForwardTheCompressedConversationAndPassTheReplyBack) {
  // Both remote routes act alike: same request out, same reply, same
  // counts; only the route line tells them apart.
  const Conversation conversation;
  // The extra spaces and final line feed check that the body is passed on byte for byte rather
  // than re-serialized.
  const std::string reply_body = "{\"id\":\"r-1\",  \"usage\":{\"prompt_tokens\":11,\"completion_tokens\":4}}\n";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"DEBUG", "local_then_remote"},
      {"ARCHITECTURE", "remote_only"},
  };
  for (const auto& [intent, route] : cases) {
    SCOPED_TRACE(route);
    start(config());
    llm_.enqueue(classified_as(intent, 0.9));
    Reply reply = Reply::json(200, reply_body);
    // The upstream content type, request id and an extra header are set so the checks below can
    // see what the client gets. The client must see application/json, the id under
    // x-vellgard-request-id, and no other upstream headers.
    reply.headers = {{"content-type", "text/plain"}, {"x-request-id", "req-42"}, {"x-upstream-extra", "1"}};
    remote_.enqueue(reply);
    LogCapture log;
    const std::size_t forwarded = remote_.requests().size();

    const HttpResult r = chat(conversation.sent(), {{"authorization", "Bearer sk-test"}});
    ASSERT_EQ(r.curl_code, 0) << r.error;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, reply_body);
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.header_count("content-type"), 1u);
    EXPECT_EQ(r.header("x-vellgard-request-id"), "req-42");
    EXPECT_EQ(r.header("x-request-id"), std::nullopt);
    EXPECT_EQ(r.header("x-upstream-extra"), std::nullopt);

    ASSERT_EQ(remote_.requests().size(), forwarded + 1);
    const RecordedRequest out = remote_.requests().back();
    EXPECT_EQ(out.method, "POST");
    EXPECT_EQ(out.target, "/v1/chat/completions");
    EXPECT_EQ(out.header("content-type"), "application/json");
    EXPECT_EQ(out.header("authorization"), "Bearer sk-test");
    // The 25-line user message must arrive cut and all other members unchanged.
    EXPECT_EQ(out.body, conversation.forwarded());
    // Only the latest user message's text part is classified. The image and the earlier messages
    // are left out.
    EXPECT_EQ(llm_.requests().back().body, classification_body(conversation.latest));
    EXPECT_EQ(llm_.requests().back().header("authorization"), std::nullopt);

    const StatsReply s = stats();
    EXPECT_EQ(s.get("remote.requests"), 1u);
    // The token counts come from the upstream reply's usage member, 11 in and 4 out, both in total
    // and per model.
    EXPECT_EQ(s.get("remote.input_tokens"), 11u);
    EXPECT_EQ(s.get("remote.output_tokens"), 4u);
    EXPECT_EQ(s.get("remote.bypass_requests"), 0u);
    EXPECT_EQ(s.get("per_model.gpt-x.requests"), 1u);
    EXPECT_EQ(s.get("per_model.gpt-x.input_tokens"), 11u);
    EXPECT_EQ(s.get("per_model.gpt-x.output_tokens"), 4u);
    EXPECT_EQ(s.get("local.requests"), 0u);

    expect_route_line(log, intent, route);
    EXPECT_EQ(log.lines_with("INFO vellgard::pipeline: Stage 2-4: Context Compression & Prompt Engineering").size(), 1u)
        << log.text();
    EXPECT_TRUE(log.lines_with("Pre-executing").empty()) << log.text();
    EXPECT_TRUE(log.lines_with(" ERROR ").empty()) << log.text();
  }
}

// 4096 bytes is the longest value passed on. Among repeated headers the first wins, and names
// match in any case.
TEST_P(Routed, RequestIdComesFromTheRemoteReplyWhenItHasOne) {
  struct Case {
    const char* name;
    HeaderList headers;
    std::optional<std::string> request_id;
  };
  const std::vector<Case> cases = {
      {"name in mixed case", {{"X-Request-ID", "Abc-1 2"}}, "Abc-1 2"},
      {"repeated: the first", {{"x-request-id", "first"}, {"x-request-id", "second"}}, "first"},
      {"none", {}, std::nullopt},
      {"4096 bytes: copied", {{"x-request-id", std::string(4096, 'r')}}, std::string(4096, 'r')},
      {"4097 bytes: too long to pass on", {{"x-request-id", std::string(4097, 'r')}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    llm_.enqueue(classified_as("ARCHITECTURE", 0.9));
    Reply reply = Reply::json(200, "{}");
    for (const auto& h : c.headers) reply.headers.push_back(h);
    remote_.enqueue(reply);
    const HttpResult r = chat(user_request("design it"));
    ASSERT_EQ(r.curl_code, 0) << r.error;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("x-vellgard-request-id"), c.request_id);
    EXPECT_EQ(r.header_count("x-vellgard-request-id"), c.request_id ? 1u : 0u);
    // Only the 4097-byte case has headers and no expected id, so the fixed warning text names 4097
    // bytes.
    const bool dropped = !c.headers.empty() && !c.request_id;
    EXPECT_EQ(log.lines_with("WARN vellgard::server: x-request-id of the remote reply not copied: 4097 bytes, more "
                             "than 4096")
                  .size(),
              dropped ? 1u : 0u)
        << log.text();
  }
}

TEST_P(Routed, RemoteRepliesArePassedOnAndCountedWhenTheirBodyIsJson) {
  struct Case {
    const char* name;
    Reply reply;
    // The proxy is not restarted between cases, so this count is cumulative. The JSON 429 makes it
    // 1, and the plain-text 503 leaves it at 1.
    std::uint64_t requests;  // remote and the model's entry, after the case
  };
  Reply plain;
  plain.status = 503;
  plain.headers = {{"content-type", "text/plain"}};
  plain.body = "overloaded";
  const std::vector<Case> cases = {
      {"429 with a JSON error", Reply::json(429, R"({"error":{"message":"slow down","type":"rate_limit"}})"), 1},
      {"503 with plain text", plain, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    llm_.enqueue(classified_as("ARCHITECTURE", 0.9));
    remote_.enqueue(c.reply);
    const HttpResult r = chat(user_request("design it"));
    ASSERT_EQ(r.curl_code, 0) << r.error;
    // Error status and body reach the client unchanged, and the content type is application/json
    // even when the upstream sent text/plain.
    EXPECT_EQ(r.status, c.reply.status);
    EXPECT_EQ(r.body, c.reply.body);
    EXPECT_EQ(r.header("content-type"), "application/json");
    const StatsReply s = stats();
    EXPECT_EQ(s.get("remote.requests"), c.requests);
    EXPECT_EQ(s.get("per_model.gpt-x.requests"), c.requests);
    // Neither error body has a usage member, so no tokens are counted.
    EXPECT_EQ(s.get("remote.input_tokens"), 0u);
    EXPECT_EQ(s.get("remote.output_tokens"), 0u);
    EXPECT_EQ(s.get("per_model.gpt-x.input_tokens"), 0u);
    EXPECT_EQ(s.get("per_model.gpt-x.output_tokens"), 0u);
  }
}

TEST_P(Routed, AuthorizationGoesToTheRemoteApiOnly) {
  // The three cases are absent, set and empty. The remote API gets exactly what the client sent,
  // an empty value included, and the local model gets nothing.
  const std::vector<std::optional<std::string>> cases = {std::nullopt, "Bearer sk-1", ""};
  for (const auto& authorization : cases) {
    SCOPED_TRACE(authorization.value_or("(absent)"));
    llm_.enqueue(classified_as("ARCHITECTURE", 0.9));
    HeaderList headers;
    if (authorization) headers.emplace_back("authorization", *authorization);
    const std::size_t forwarded = remote_.requests().size();
    const std::size_t asked = llm_.requests().size();
    const HttpResult r = chat(user_request("design it"), headers);
    ASSERT_EQ(r.curl_code, 0) << r.error;
    EXPECT_EQ(r.status, 200);
    ASSERT_EQ(remote_.requests().size(), forwarded + 1);
    ASSERT_EQ(llm_.requests().size(), asked + 1);
    EXPECT_EQ(remote_.requests().back().header("authorization"), authorization);
    EXPECT_EQ(llm_.requests().back().header("authorization"), std::nullopt);
  }
}

TEST_P(Routed, RemoteUrlIsTheUpstreamUrlWithThePathAppended) {
  // The path is appended by plain concatenation, so a trailing slash in the upstream URL yields a
  // double slash.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/v1", "/v1/chat/completions"},
      {"/v1/", "/v1//chat/completions"},
  };
  for (const auto& [suffix, target] : cases) {
    SCOPED_TRACE("upstream-url ending in '" + suffix + "'");
    config::Config c = config();
    c.server.upstream_url = remote_.url() + suffix;
    start(c);
    llm_.enqueue(classified_as("ARCHITECTURE", 0.9));
    const std::size_t forwarded = remote_.requests().size();
    const HttpResult r = chat(user_request("design it"));
    ASSERT_EQ(r.curl_code, 0) << r.error;
    EXPECT_EQ(r.status, 200);
    ASSERT_EQ(remote_.requests().size(), forwarded + 1);
    EXPECT_EQ(remote_.requests().back().target, target);
  }
}

TEST_P(Routed, RemoteFailuresAnswer502AndCountNothing) {
  const Conversation conversation;
  PortHolder closed(PortHolder::Mode::Refusing);
  // The path of this URL reappears, with /chat/completions added, in the expected error text.
  const std::string closed_url = fmt::format("http://127.0.0.1:{}/v1", closed.port());
  struct Case {
    const char* name;
    std::string upstream_url;
    std::optional<Reply> reply;
    std::string message;    // after "Upstream error: "
    bool connect_line;      // the "Non-stream connect failed" line is due
  };
  const std::vector<Case> cases = {
      {"closed in the middle of the body", remote_.url() + "/v1", Reply::cut(R"({"choices":[{"mess)", 200),
       "Failed to read upstream response: error decoding response body", false},
      {"nothing listens", closed_url, std::nullopt,
       "Failed to call upstream: error sending request for url (" + closed_url + "/chat/completions)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config cfg = config();
    cfg.server.upstream_url = c.upstream_url;
    start(cfg);
    llm_.enqueue(classified_as("ARCHITECTURE", 0.9));
    if (c.reply) remote_.enqueue(*c.reply);
    // A snapshot of all counters, so that no counter at all changes on failure.
    const std::string before = stats().counters();
    LogCapture log;

    const HttpResult r = chat(conversation.sent());
    expect_upstream_error(r, c.message);
    EXPECT_EQ(stats().counters(), before);
    expect_route_line(log, "ARCHITECTURE", "remote_only");
    const auto errors = log.lines_with(" ERROR ");
    // A body cut short logs no ERROR line; only the failed connect does.
    if (!c.connect_line) {
      EXPECT_TRUE(errors.empty()) << log.text();
      continue;
    }
    ASSERT_EQ(errors.size(), 1u) << log.text();
    // body_bytes counts the forwarded (compressed) texts.
    const std::regex form(fmt::format(
        R"( ERROR vellgard::server: Non-stream connect failed \(model=gpt-x elapsed=[0-9]+\.[0-9]s )"
        R"(body_bytes=~{} connect=true timeout=false\): (.*)$)",
        conversation.forwarded_text_bytes()));
    std::smatch m;
    ASSERT_TRUE(std::regex_search(errors[0], m, form)) << errors[0];
    // The send error for the full upstream URL comes first, followed by an arrow and further text
    // that is not checked.
    EXPECT_TRUE(m.str(1).starts_with("error sending request for url (" + closed_url + "/chat/completions) → "))
        << errors[0];
  }
}

// The pipeline cannot fail today (classification falls back, the other
// stages have no failure), so its forward of the request as received has no
// end-to-end test.

INSTANTIATE_TEST_SUITE_P(Protocols, Routed, ::testing::Values(Proto::Http1, Proto::Http2),
                         [](const auto& info) { return proto_name(info.param); });

}  // namespace
}  // namespace vellgard::testing
