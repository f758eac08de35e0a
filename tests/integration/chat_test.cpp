// The chat route end to end: the proxy on 127.0.0.1 between a real client
// and two fake services (the remote API and the local model server), over
// HTTP/1.1 and HTTP/2. What the services receive, what the client gets back,
// the log lines and the /stats counters are all read from the outside.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <regex>

#include "integration/support/proxy_fixture.hpp"
#include "integration/support/stream_support.hpp"
#include "integration/support/support.hpp"

namespace vellgard::testing {
namespace {

constexpr const char* kPlainText = "text/plain; charset=utf-8";

std::string user_request(std::string_view model, std::string_view text) {
  return fmt::format(R"({{"model":"{}","messages":[{{"role":"user","content":"{}"}}]}})", model, text);
}

// The counters of one /stats reply, each expected to be there.
struct Stats : StatsReply {
  std::uint64_t at(std::string_view group, std::string_view key) const {
    const auto n = get(group.empty() ? std::string(key) : fmt::format("{}.{}", group, key));
    if (!n) ADD_FAILURE() << "no counter " << group << "." << key << " in " << body;
    return n.value_or(~std::uint64_t{0});
  }
  // Absent when the model has no entry.
  std::optional<std::uint64_t> model(std::string_view name, std::string_view key) const {
    if (find(fmt::format("per_model.{}", name)) == nullptr) return std::nullopt;
    const auto n = get(fmt::format("per_model.{}.{}", name, key));
    if (!n) ADD_FAILURE() << "no counter " << key << " for " << name << " in " << body;
    return n;
  }
};

// A way for a service to fail: where the configuration points, what the
// service does, and what the client's message and the failure line say.
// The texts hold "{url}" for the URL as the failure names it.
struct Failure {
  const char* name;
  std::function<std::string()> url;
  std::function<void(config::Config&)> configure;  // may be empty
  std::function<void(FakeUpstream&)> script;       // may be empty
  std::string client_text;    // after "Failed to call ...: " or "Failed to read ...: "
  bool read_failure = false;  // the head arrived, the body did not
  std::string line_fields;    // "connect=... timeout=..." of the failure line
  std::string chain_start;    // how the error chain after "): " begins
};

// A request the proxy sent to a service: a JSON POST.
void expect_json_post(const RecordedRequest& r, std::string_view target, const std::optional<std::string>& authorization,
                      std::string_view body) {
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, target);
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.header("authorization"), authorization);
  EXPECT_EQ(r.body, body);
}

// A group's request counter (`requests_key`) and tokens, and the same on the
// model's entry.
void expect_counted(const Stats& s, std::string_view group, std::string_view requests_key, std::string_view model,
                    std::uint64_t requests, std::uint64_t input, std::uint64_t output) {
  EXPECT_EQ(s.at(group, requests_key), requests);
  EXPECT_EQ(s.at(group, "input_tokens"), input);
  EXPECT_EQ(s.at(group, "output_tokens"), output);
  EXPECT_EQ(s.model(model, "requests"), requests);
  EXPECT_EQ(s.model(model, "input_tokens"), input);
  EXPECT_EQ(s.model(model, "output_tokens"), output);
}

std::string fill_url(std::string text, const std::string& url) {
  const auto at = text.find("{url}");
  if (at != std::string::npos) text.replace(at, 5, url);
  return text;
}

class Chat : public ProxyFixture {
 protected:
  Chat() : ProxyFixture("/v1/chat/completions") {}

  // Starts the server with `service` (the local model server or the remote
  // API) failing as `c` says; returns the URL the configuration points at.
  std::string start_failing(const Failure& c, FakeUpstream& service) {
    const std::string url = c.url();
    config::Config cfg = config();
    (&service == &llm_ ? cfg.llm.endpoint : cfg.server.upstream_url) = url;
    if (c.configure) c.configure(cfg);
    start(cfg);
    if (c.script) c.script(service);
    return url;
  }

  HttpResult bypass(std::string body, HeaderList headers = {}) {
    headers.emplace_back("x-vellgard-bypass", "true");
    return chat(std::move(body), std::move(headers));
  }
  Stats stats() { return {ProxyFixture::stats()}; }
};

// ------------------------------------------------------------ extraction

TEST_P(Chat, RefusedBodiesGetPlainTextAndAreNotCounted) {
  std::string oversized = user_request("m", "hi");
  oversized.resize(2'097'153, ' ');
  struct Case {
    const char* name;
    std::string method;
    std::optional<std::string> content_type;
    std::optional<std::string> body;
    long status;
    std::string text;
  };
  const std::string k415 = "Expected request with `Content-Type: application/json`";
  const std::vector<Case> cases = {
      {"no content type", "POST", std::nullopt, user_request("m", "hi"), 415, k415},
      {"plain text", "POST", "text/plain", user_request("m", "hi"), 415, k415},
      {"GET without a body", "GET", std::nullopt, std::nullopt, 415, k415},
      {"one byte over the limit", "POST", "application/json", oversized, 413,
       "Failed to buffer the request body: length limit exceeded"},
      {"single brace", "POST", "application/json", "{", 400,
       "Failed to parse the request body as JSON: EOF while parsing an object at line 1 column 1"},
      {"no messages", "POST", "application/json", R"({"model":"m"})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `messages` at line 1 column 13"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RequestSpec spec;
    spec.method = c.method;
    spec.url = server().url(kChatPath);
    if (c.content_type) spec.headers.emplace_back("content-type", *c.content_type);
    spec.body = c.body;
    const HttpResult r = http_request(GetParam(), spec);
    ASSERT_EQ(r.curl_code, 0) << r.error;
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("content-type"), kPlainText);
    EXPECT_EQ(r.body, c.text);
  }
  EXPECT_EQ(stats().at("", "requests_processed"), 0u);
  EXPECT_EQ(remote_.requests().size() + llm_.requests().size(), 0u);
  EXPECT_EQ(log_.lines_with("vellgard::server:"), std::vector<std::string>{});
}

TEST_P(Chat, AcceptedBodiesMayCarryTrailingTextAndAnyJsonMediaType) {
  const std::string request = user_request("gpt-x", "hi");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"application/json", request + " and then some text that is not JSON {"},
      {"Application/JSON; charset=UTF-8", request},
      {"application/vnd.example+json", request},
  };
  for (const auto& [content_type, body] : cases) {
    SCOPED_TRACE(content_type);
    RequestSpec spec;
    spec.method = "POST";
    spec.url = server().url(kChatPath);
    spec.headers = {{"content-type", content_type}, {"x-vellgard-bypass", "true"}};
    spec.body = body;
    const HttpResult r = http_request(GetParam(), spec);
    ASSERT_EQ(r.curl_code, 0) << r.error;
    EXPECT_EQ(r.status, 200) << r.body;
  }
  ASSERT_EQ(remote_.requests().size(), cases.size());
  for (const auto& received : remote_.requests()) EXPECT_EQ(received.body, request);
  EXPECT_EQ(stats().at("", "requests_processed"), cases.size());
}

// ---------------------------------------------------------------- bypass

TEST_P(Chat, BypassSendsTheRequestWrittenAgainAndPassesTheReplyBack) {
  // Whitespace goes, and so do keys that the request types do not know. The
  // message would be fast-routed without the header, and its model is not
  // the local one: the bypass comes first and changes nothing.
  const std::string sent =
      R"({ "model" : "gpt-x", "messages" : [ {"role": "user", "content": "please run ls", "mood": "calm"} ],)"
      R"( "temperature": 0.7, "metadata": {"k": [1, 2]}, "stream": false })";
  const std::string written =
      R"({"model":"gpt-x","messages":[{"role":"user","content":"please run ls"}],"temperature":0.7,"stream":false})";
  const std::string reply_body = "{\"id\":\"r1\",  \"usage\":{\"prompt_tokens\":10,\"completion_tokens\":5}}\n";
  Reply reply = Reply::json(200, reply_body);
  reply.headers = {{"content-type", "text/plain"}, {"x-request-id", "req-7"}, {"x-upstream-extra", "1"}};
  remote_.enqueue(reply);

  const HttpResult r = bypass(sent, {{"authorization", "Bearer sk-test"}});
  ASSERT_EQ(r.curl_code, 0) << r.error;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, reply_body);
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.header_count("content-type"), 1u);
  for (const char* name : {"x-request-id", "x-upstream-extra", "x-vellgard-request-id"}) {
    EXPECT_FALSE(r.header(name).has_value()) << name;
  }

  ASSERT_EQ(remote_.requests().size(), 1u);
  const RecordedRequest received = remote_.requests().at(0);
  expect_json_post(received, "/v1/chat/completions", "Bearer sk-test", written);
  EXPECT_FALSE(received.header("x-vellgard-bypass").has_value());
  EXPECT_TRUE(llm_.requests().empty());

  const Stats s = stats();
  EXPECT_EQ(s.at("", "requests_processed"), 1u);
  expect_counted(s, "remote", "bypass_requests", "gpt-x", 1, 10, 5);
  EXPECT_EQ(s.at("remote", "requests"), 0u);
  EXPECT_EQ(s.at("llm", "requests"), 0u);
  // The bypass writes no line of its own.
  const auto lines = log_.lines_with("vellgard::server:");
  ASSERT_EQ(lines.size(), 1u) << log_.text();
  EXPECT_NE(lines[0].find(" INFO vellgard::server: Chat completion request: model=gpt-x, messages=1, stream=false, bypass=true"),
            std::string::npos)
      << lines[0];
}

TEST_P(Chat, BypassUrlIsTheUpstreamUrlWithThePathAppended) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/v1", "/v1/chat/completions"},
      {"/v1/", "/v1//chat/completions"},
      {"", "/chat/completions"},
  };
  for (const auto& [suffix, target] : cases) {
    SCOPED_TRACE("upstream-url ending in '" + suffix + "'");
    config::Config c = config();
    c.server.upstream_url = remote_.url() + suffix;
    start(c);
    const std::size_t before = remote_.requests().size();
    const HttpResult r = bypass(user_request("gpt-x", "hi"));
    ASSERT_EQ(r.curl_code, 0) << r.error;
    EXPECT_EQ(r.status, 200);
    ASSERT_EQ(remote_.requests().size(), before + 1);
    EXPECT_EQ(remote_.requests().back().target, target);
  }
}

TEST_P(Chat, AuthorizationIsForwardedWhenItIsVisibleAsciiEvenEmpty) {
  struct Case {
    const char* name;
    std::optional<std::string> sent;
    std::optional<std::string> forwarded;
  };
  const std::vector<Case> cases = {
      {"absent", std::nullopt, std::nullopt},
      {"bearer token", "Bearer sk-1", "Bearer sk-1"},
      {"empty", "", ""},
      {"with a tab inside", "Bearer\tsk-2", "Bearer\tsk-2"},
      {"with a non-ASCII byte", "Bearer sk-\xC3\xA9", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = remote_.requests().size();
    HeaderList headers;
    if (c.sent) headers.emplace_back("authorization", *c.sent);
    const HttpResult r = bypass(user_request("gpt-x", "hi"), headers);
    ASSERT_EQ(r.curl_code, 0) << r.error;
    EXPECT_EQ(r.status, 200);
    ASSERT_EQ(remote_.requests().size(), before + 1);
    EXPECT_EQ(remote_.requests().back().header("authorization"), c.forwarded);
  }
}

TEST_P(Chat, BypassCountsEveryReplyWhoseBodyWasRead) {
  struct Case {
    const char* name;
    Reply reply;
  };
  Reply plain;
  plain.status = 503;
  plain.headers = {{"content-type", "text/plain"}};
  plain.body = "upstream overloaded";
  const std::vector<Case> cases = {
      {"401 with a JSON error and no usage", Reply::json(401, R"({"error":{"message":"bad key","type":"auth"}})")},
      {"503 with a plain-text body", plain},
  };
  std::uint64_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    remote_.enqueue(c.reply);
    const HttpResult r = bypass(user_request("gpt-x", "hi"));
    ASSERT_EQ(r.curl_code, 0) << r.error;
    EXPECT_EQ(r.status, c.reply.status);
    EXPECT_EQ(r.body, c.reply.body);
    EXPECT_EQ(r.header("content-type"), "application/json");
    ++n;
    const Stats s = stats();
    EXPECT_EQ(s.at("remote", "bypass_requests"), n);
    EXPECT_EQ(s.model("gpt-x", "requests"), n);
    EXPECT_EQ(s.at("remote", "input_tokens") + s.at("remote", "output_tokens"), 0u);
    EXPECT_EQ(s.model("gpt-x", "input_tokens").value_or(1) + s.model("gpt-x", "output_tokens").value_or(1), 0u);
    EXPECT_EQ(s.at("remote", "requests"), 0u);
  }
}

TEST_P(Chat, BypassHeaderMustBeTrueInAnyLetterCase) {
  // A trailing blank never reaches the proxy as part of the value: HTTP/1.1
  // takes it for optional whitespace and drops it, HTTP/2 refuses the field.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"TRUE", true}, {"TrUe", true}, {"1", false}, {"yes", false}, {"", false},
  };
  std::uint64_t bypassed = 0;
  for (const auto& [value, is_bypass] : cases) {
    SCOPED_TRACE("x-vellgard-bypass '" + value + "'");
    LogCapture log;
    const HttpResult r = chat(user_request("gpt-x", "hi"), {{"x-vellgard-bypass", value}});
    ASSERT_EQ(r.curl_code, 0) << r.error;
    bypassed += is_bypass ? 1 : 0;
    EXPECT_EQ(stats().at("remote", "bypass_requests"), bypassed);
    EXPECT_EQ(log.lines_with(fmt::format("stream=false, bypass={}", is_bypass)).size(), 1u) << log.text();
  }
}

// ---------------------------------------------------- local model by name

TEST_P(Chat, RequestNamingTheLocalModelGoesToItUnchanged) {
  // A fast-local intent, an old message the trimming would drop and an
  // authorization header: none of them matters on this way.
  const std::string big(30'000, 'x');
  const std::string sent = fmt::format(
      R"({{"model":"{}","messages":[{{"role":"user","content":"{}"}},{{"role":"user","content":"run ls"}}],"top_p":0.5}})",
      kLocalModel, big);
  const std::string reply_body =
      R"({"choices":[{"message":{"role":"assistant","content":"ok"}}],"usage":{"prompt_tokens":12,"completion_tokens":5}})";
  llm_.enqueue(Reply::json(200, reply_body));

  const HttpResult r = chat(sent, {{"authorization", "Bearer sk-test"}});
  ASSERT_EQ(r.curl_code, 0) << r.error;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, reply_body);
  EXPECT_EQ(r.header("content-type"), "application/json");

  ASSERT_EQ(llm_.requests().size(), 1u);
  expect_json_post(llm_.requests().at(0), "/v1/chat/completions", std::nullopt, sent);
  EXPECT_TRUE(remote_.requests().empty());
  expect_counted(stats(), "llm", "requests", kLocalModel, 1, 12, 5);
  EXPECT_TRUE(log_.lines_with("Fast routing").empty());
  EXPECT_EQ(log_.lines_with("vellgard::server: Local LLM complete (model=local-model elapsed=").size(), 1u);
}

TEST_P(Chat, LocalRepliesArePassedOnAndCountedOnlyWhenTheBodyIsJson) {
  struct Case {
    const char* name;
    Reply reply;
    std::uint64_t requests, input, output;  // the llm group after the case
  };
  Reply plain;
  plain.headers = {{"content-type", "text/plain"}};
  plain.body = "the model is loading";
  const std::vector<Case> cases = {
      {"500 with a JSON error", Reply::json(500, R"({"error":{"message":"out of memory"}})"), 1, 0, 0},
      {"plain text", plain, 1, 0, 0},
      {"a prompt count written as 12.0", Reply::json(200, R"({"usage":{"prompt_tokens":12.0,"completion_tokens":5}})"), 2,
       0, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    llm_.enqueue(c.reply);
    const HttpResult r = chat(user_request(kLocalModel, "hi"));
    ASSERT_EQ(r.curl_code, 0) << r.error;
    EXPECT_EQ(r.status, c.reply.status);
    EXPECT_EQ(r.body, c.reply.body);
    EXPECT_EQ(r.header("content-type"), "application/json");
    const Stats s = stats();
    EXPECT_EQ(s.at("llm", "requests"), c.requests);
    EXPECT_EQ(s.at("llm", "input_tokens"), c.input);
    EXPECT_EQ(s.at("llm", "output_tokens"), c.output);
    EXPECT_EQ(s.model(kLocalModel, "requests"), c.requests);
    EXPECT_EQ(log.lines_with("Local LLM complete (model=local-model").size(), 1u) << log.text();
  }
}

// ----------------------------------------------------- fast local routing

TEST_P(Chat, FastRoutingSendsTheTrimmedConversationToTheLocalModel) {
  // Budget 6144 tokens: 24,576 bytes less the system message; the oldest
  // user message does not fit and ends the walk.
  const std::string big(30'000, 'x');
  const std::string sent = fmt::format(
      R"({{"model":"gpt-x","messages":[{{"role":"user","content":"{}"}},{{"role":"system","content":"be brief"}},)"
      R"({{"role":"assistant","content":"ok"}},{{"role":"user","content":"please run ls"}}],"temperature":0.5}})",
      big);
  const std::string forwarded =
      R"({"model":"local-model","messages":[{"role":"system","content":"be brief"},)"
      R"({"role":"assistant","content":"ok"},{"role":"user","content":"please run ls"}],"temperature":0.5})";
  llm_.enqueue(Reply::json(200, R"({"usage":{"prompt_tokens":7,"completion_tokens":2}})"));

  const HttpResult r = chat(sent, {{"authorization", "Bearer sk-test"}});
  ASSERT_EQ(r.curl_code, 0) << r.error;
  EXPECT_EQ(r.status, 200);
  ASSERT_EQ(llm_.requests().size(), 1u);
  expect_json_post(llm_.requests().at(0), "/v1/chat/completions", std::nullopt, forwarded);
  EXPECT_TRUE(remote_.requests().empty());
  EXPECT_EQ(log_.lines_with("vellgard::server: Fast routing (non-stream): intent=SHELL conf=0.80 → local LLM, messages 3/4")
                .size(),
            1u)
      << log_.text();
  const Stats s = stats();
  EXPECT_EQ(s.model(kLocalModel, "input_tokens"), 7u);
  EXPECT_EQ(s.model("gpt-x", "requests"), std::nullopt);
}

TEST_P(Chat, FastRoutingTestDecidesWhetherTheLocalModelIsAsked) {
  const std::string newest_too_long = "run " + std::string(30'000, 'x');
  struct Case {
    const char* name;
    std::function<void(config::Config&)> configure;
    std::string text;
    bool to_local;
    std::string line;  // a fast-routing line expected, or empty for none
  };
  const std::vector<Case> cases = {
      {"default intents", [](config::Config&) {}, "run ls", true,
       "Fast routing (non-stream): intent=SHELL conf=0.80 → local LLM, messages 1/1"},
      {"intent names in lower case", [](config::Config& c) { c.routing.fast_local_intents = {"meta", "shell"}; },
       "run ls", true, "Fast routing (non-stream): intent=SHELL conf=0.80 → local LLM, messages 1/1"},
      {"no fast-local intents", [](config::Config& c) { c.routing.fast_local_intents.clear(); }, "run ls", false, ""},
      {"threshold above the confidence", [](config::Config& c) { c.routing.confidence_threshold = 0.81f; }, "run ls",
       false, ""},
      {"an intent that is not listed", [](config::Config&) {}, "please review this", false, ""},
      {"newest message over the budget", [](config::Config&) {}, newest_too_long, false,
       "Fast routing (non-stream): intent=SHELL conf=0.80 — all 1 messages exceed local budget, falling back"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config cfg = config();
    c.configure(cfg);
    start(cfg);
    LogCapture log;
    const std::size_t before = llm_.requests().size();
    const HttpResult r = chat(user_request("gpt-x", c.text));
    ASSERT_EQ(r.curl_code, 0) << r.error;
    // The routed path may ask the local model too (to classify), but never
    // for the completion of the request as the fast routing writes it.
    const std::string fast_routed = user_request(kLocalModel, c.text);
    const auto received = llm_.requests();
    const auto completions = std::count_if(received.begin() + static_cast<std::ptrdiff_t>(before), received.end(),
                                           [&](const RecordedRequest& q) { return q.body == fast_routed; });
    EXPECT_EQ(completions, c.to_local ? 1 : 0);
    if (c.to_local) {
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(received.size(), before + 1);
    } else {
      EXPECT_EQ(log.lines_with("vellgard::server: Intent: ").size() + log.lines_with("vellgard::server: Pipeline error: ").size(),
                1u)
          << "the routed path did not run: " << log.text();
    }
    const auto lines = log.lines_with("Fast routing");
    if (c.line.empty()) {
      EXPECT_TRUE(lines.empty()) << log.text();
    } else {
      ASSERT_EQ(lines.size(), 1u) << log.text();
      EXPECT_NE(lines[0].find("vellgard::server: " + c.line), std::string::npos) << lines[0];
    }
    EXPECT_EQ(stats().at("", "requests_processed"), 1u);
  }
}

// --------------------------------------------------------------- failures

TEST_P(Chat, LocalModelFailuresAnswer502AndAreLogged) {
  PortHolder closed(PortHolder::Mode::Refusing);
  const std::string path = "/v1/chat/completions";
  const std::vector<Failure> cases = {
      {"nothing listens", [&] { return fmt::format("http://127.0.0.1:{}{}", closed.port(), path); }, {}, {},
       "error sending request for url ({url})", false, "elapsed=0.0s connect=true timeout=false",
       "error sending request for url ({url}) → "},
      {"upstream-timeout-secs 0", [&] { return llm_.url() + path; },
       [](config::Config& c) { c.server.upstream_timeout_secs = 0; }, {}, "error sending request for url ({url})", false,
       "timeout=true", "error sending request for url ({url}) → operation timed out"},
      {"cut in the middle of the body", [&] { return llm_.url() + path; }, {},
       [](FakeUpstream& u) { u.enqueue(Reply::cut(R"({"choices":[{"mess)", 200)); }, "error decoding response body", true, "", ""},
      {"endpoint that is not a URL", [] { return std::string("not a url"); }, {}, {}, "builder error", false,
       "elapsed=0.0s connect=false timeout=false", "builder error"},
  };
  for (const Failure& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string url = start_failing(c, llm_);
    LogCapture log;
    const std::string before = stats().counters();

    const HttpResult r = chat(user_request(kLocalModel, "hi"));
    const std::string prefix = c.read_failure ? "Failed to read local LLM response: " : "Failed to call local LLM: ";
    expect_upstream_error(r, prefix + fill_url(c.client_text, url));

    EXPECT_EQ(stats().counters(), before);
    EXPECT_TRUE(log.lines_with("Local LLM complete").empty()) << log.text();
    const auto lines = log.lines_with("Local LLM failed");
    if (c.read_failure) {
      EXPECT_TRUE(lines.empty()) << log.text();
      continue;
    }
    ASSERT_EQ(lines.size(), 1u) << log.text();
    EXPECT_NE(lines[0].find(" ERROR vellgard::server: Local LLM failed (model=local-model elapsed="), std::string::npos)
        << lines[0];
    EXPECT_NE(lines[0].find(" " + c.line_fields + "): " + fill_url(c.chain_start, url)), std::string::npos) << lines[0];
  }
}

TEST_P(Chat, LocalModelThatNeverAnswersFailsAtTheTimeLimit) {
  config::Config cfg = config();
  cfg.server.upstream_timeout_secs = 1;
  start(cfg);
  llm_.enqueue(Reply::hold());
  const std::string url = llm_.url() + "/v1/chat/completions";

  const HttpResult r = chat(user_request(kLocalModel, "hi"));
  expect_upstream_error(r, "Failed to call local LLM: error sending request for url (" + url + ")");
  const auto lines = log_.lines_with("Local LLM failed");
  ASSERT_EQ(lines.size(), 1u) << log_.text();
  std::smatch m;
  const std::regex form("\\(model=local-model elapsed=([0-9]+\\.[0-9])s connect=false timeout=true\\): "
                        "error sending request for url \\((.*)\\) → operation timed out$");
  ASSERT_TRUE(std::regex_search(lines[0], m, form)) << lines[0];
  EXPECT_GE(std::stod(m[1]), 1.0) << lines[0];
  EXPECT_EQ(m[2], url);
}

TEST_P(Chat, BypassFailuresAnswer502AndAreNeitherLoggedNorCounted) {
  PortHolder closed(PortHolder::Mode::Refusing);
  const std::vector<Failure> cases = {
      {"nothing listens", [&] { return fmt::format("http://127.0.0.1:{}", closed.port()); }, {}, {},
       "error sending request for url ({url}/chat/completions)", false, "", ""},
      {"upstream-timeout-secs 0", [&] { return remote_.url(); },
       [](config::Config& c) { c.server.upstream_timeout_secs = 0; }, {},
       "error sending request for url ({url}/chat/completions)", false, "", ""},
      {"cut in the middle of the body", [&] { return remote_.url(); }, {},
       [](FakeUpstream& u) { u.enqueue(Reply::cut(R"({"choices":[{"mess)", 200)); }, "error decoding response body", true, "", ""},
      {"a reply longer than any completion", [&] { return remote_.url(); }, {},
       [](FakeUpstream& u) { u.enqueue(Reply::json(200, std::string(8 * 1024 * 1024 + 1, ' '))); },
       "error decoding response body", true, "", ""},
  };
  for (const Failure& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string url = start_failing(c, remote_);
    LogCapture log;
    const std::string before = stats().counters();

    const HttpResult r = bypass(user_request("gpt-x", "hi"));
    const std::string prefix = c.read_failure ? "Failed to read upstream response: " : "Failed to call upstream: ";
    expect_upstream_error(r, prefix + fill_url(c.client_text, url));
    EXPECT_EQ(stats().counters(), before);
    EXPECT_EQ(log.lines_with("vellgard::server:").size(), 1u) << log.text();  // the request line alone
  }
}

// A password in a service's URL is written as *** wherever the URL is
// shown: the client's error message, the failure lines, /stats.
TEST_P(Chat, PasswordsInServiceUrlsAreNeverShown) {
  PortHolder closed(PortHolder::Mode::Refusing);
  const std::string base = fmt::format("http://user:secret@127.0.0.1:{}", closed.port());
  const std::string shown = fmt::format("http://user:***@127.0.0.1:{}", closed.port());
  config::Config c = config();
  c.server.upstream_url = base + "/v1";
  c.llm.endpoint = base + "/v1/chat/completions";
  start(c);
  LogCapture log;
  const HttpResult bypassed = bypass(user_request("gpt-x", "hi"));
  expect_upstream_error(bypassed, "Failed to call upstream: error sending request for url (" + shown +
                                      "/v1/chat/completions)");
  const HttpResult local = chat(user_request(std::string(kLocalModel), "hi"));
  expect_upstream_error(local, "Failed to call local LLM: error sending request for url (" + shown +
                                   "/v1/chat/completions)");
  const HttpResult streamed =
      chat(R"({"model":"gpt-x","stream":true,"messages":[{"role":"user","content":"hi"}]})");
  expect_upstream_error(streamed, "Failed to call upstream: error sending request for url (" + shown +
                                      "/v1/chat/completions)");
  const StatsReply s = stats();
  EXPECT_NE(s.body.find("\"upstream\":\"" + shown + "/v1\""), std::string::npos) << s.body;
  EXPECT_NE(s.body.find("\"local_llm\":\"" + shown + "/v1/chat/completions\""), std::string::npos) << s.body;
  EXPECT_EQ(s.body.find("secret"), std::string::npos) << s.body;
  ASSERT_EQ(wait_for_lines(log, "TCP probe").size(), 1u) << log.text();
  EXPECT_EQ(log.lines_with("Stream connect failed").size(), 1u) << log.text();
  EXPECT_EQ(log.lines_with("Local LLM failed").size(), 1u) << log.text();
  EXPECT_EQ(log.text().find("secret"), std::string::npos) << log.text();
}

TEST_P(Chat, ServiceWithASelfSignedCertificateIsRefused) {
  SelfSignedTlsServer tls;
  if (!tls.available()) GTEST_SKIP() << tls.why_unavailable();
  const std::string base = fmt::format("https://127.0.0.1:{}", tls.port());
  config::Config cfg = config();
  cfg.server.upstream_url = base;
  cfg.llm.endpoint = base + "/v1/chat/completions";
  start(cfg);

  expect_upstream_error(bypass(user_request("gpt-x", "hi")),
                        "Failed to call upstream: error sending request for url (" + base + "/chat/completions)");
  expect_upstream_error(chat(user_request(kLocalModel, "hi")),
                        "Failed to call local LLM: error sending request for url (" + base + "/v1/chat/completions)");
  const auto lines = log_.lines_with("Local LLM failed");
  ASSERT_EQ(lines.size(), 1u) << log_.text();
  EXPECT_NE(lines[0].find(" connect=true timeout=false): error sending request for url (" + base +
                          "/v1/chat/completions) → "),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find("certificate"), std::string::npos) << lines[0];
  EXPECT_EQ(stats().at("remote", "bypass_requests") + stats().at("llm", "requests"), 0u);
}

// ---------------------------------------------------------- cancellation

TEST_P(Chat, ClientLeavingCancelsTheUpstreamTransferAtOnce) {
  struct Case {
    const char* name;
    bool to_local;
    Reply reply;
  };
  Reply slow_body = Reply::json(200, "");
  slow_body.chunks = {{0ms, R"({"id":)"}, {30s, "1}"}};
  const std::vector<Case> cases = {
      {"local model holds the reply head", true, Reply::hold()},
      {"remote API pauses in the body", false, slow_body},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start(config());
    FakeUpstream& upstream = c.to_local ? llm_ : remote_;
    const std::size_t seen = upstream.requests().size();
    const std::size_t closed = upstream.peer_closes();
    upstream.enqueue(c.reply);

    RequestSpec spec;
    spec.method = "POST";
    spec.url = server().url(kChatPath);
    spec.headers = {{"content-type", "application/json"}};
    if (!c.to_local) spec.headers.emplace_back("x-vellgard-bypass", "true");
    spec.body = user_request(c.to_local ? kLocalModel : "gpt-x", "hi");
    spec.timeout = 60s;
    AbandonedRequest request(GetParam(), spec);
    ASSERT_TRUE(upstream.wait_for_requests(seen + 1));
    ASSERT_TRUE(request.leave()) << "the exchange ended before the client left";
    if (!upstream.wait_for_peer_closes(closed + 1, 100ms)) {
      const auto left = std::chrono::steady_clock::now();
      const bool later = upstream.wait_for_peer_closes(closed + 1, 5s);
      ADD_FAILURE() << "the upstream connection was not closed within 100 ms of the client leaving; "
                    << (later ? fmt::format("it was after {} ms more",
                                            std::chrono::duration_cast<std::chrono::milliseconds>(
                                                std::chrono::steady_clock::now() - left)
                                                .count())
                              : std::string("it was still open 5 s later"));
    }
    EXPECT_EQ(stats().at("remote", "bypass_requests") + stats().at("llm", "requests"), 0u);
  }
}

// ----------------------------------------------------------- concurrency

TEST_P(Chat, CountersAreExactUnderConcurrentRequests) {
  constexpr int kRequests = 64;
  remote_.set_default(Reply::json(200, R"({"usage":{"prompt_tokens":3,"completion_tokens":2}})"));
  server();
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kRequests; ++i) {
    threads.emplace_back([&] {
      if (bypass(user_request("gpt-x", "hi")).status == 200) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(ok.load(), kRequests);
  EXPECT_EQ(remote_.requests().size(), std::size_t{kRequests});
  const Stats s = stats();
  EXPECT_EQ(s.at("", "requests_processed"), std::uint64_t{kRequests});
  expect_counted(s, "remote", "bypass_requests", "gpt-x", kRequests, 3 * kRequests, 2 * kRequests);
}

INSTANTIATE_TEST_SUITE_P(Protocols, Chat, ::testing::Values(Proto::Http1, Proto::Http2),
                         [](const auto& info) { return proto_name(info.param); });

}  // namespace
}  // namespace vellgard::testing
