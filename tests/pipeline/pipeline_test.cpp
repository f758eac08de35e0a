// Pipeline runs against a fake local model server.
#include "pipeline/pipeline.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "llm/fake_model.hpp"
#include "platform/net/client/client.hpp"

namespace vellgard::pipeline {
namespace {

using intent::Intent;
using intent::IntentClassification;
using intent::Route;
using testing::FakeModelServer;
using testing::LogLine;
using testing::user;
using types::ChatMessage;
using Outcome = Result<PipelineResult, AppError>;

// Timing varies, so the completion line is matched by pattern; group 1 captures the intent name
// and group 2 the route name.
const std::regex kCompletion(R"(Pipeline completed in \d+ms, intent=([A-Z_]+), route=([a-z_]+))");

// The fixture builds a Pipeline from a whole Config and runs one process call on the runtime; a
// creation failure throws so the Outcome only reflects processing.
class PipelineTest : public ::testing::Test {
 protected:
  Outcome process(config::Config config, std::vector<ChatMessage> messages,
                  std::vector<types::ImageUrl> images = {}) {
    auto pipeline = Pipeline::create(std::move(config));
    if (!pipeline) throw std::runtime_error(pipeline.error().message());
    return runtime_.run<Outcome>([&]() -> boost::asio::awaitable<Outcome> {
      std::optional<std::vector<types::Tool>> tools;
      co_return co_await pipeline->process(std::move(messages), std::move(images), std::move(tools));
    });
  }

  // Starts from the built-in configuration and changes only the model endpoint, so routing,
  // compression and image settings keep their built-in values.
  static config::Config with_endpoint(std::string endpoint) {
    config::Config c = config::Config::built_in();
    c.llm.endpoint = std::move(endpoint);
    return c;
  }

  // The lines of the three subsystem targets, the completion line checked
  // against `intent` and `route` and replaced by "completed".
  std::vector<LogLine> run_lines(std::string_view intent, std::string_view route) {
    std::vector<LogLine> out;
    for (LogLine& l : logs_.lines()) {
      // Lines from other targets, such as the HTTP layer, are skipped so that expectations list
      // only these three subsystems, in order.
      if (l.target != "vellgard::pipeline" && l.target != "vellgard::intent" && l.target != "vellgard::llm") continue;
      std::smatch m;
      if (std::regex_match(l.message, m, kCompletion)) {
        EXPECT_EQ(l.level, "INFO");
        EXPECT_EQ(m[1].str(), intent);
        EXPECT_EQ(m[2].str(), route);
        // Replaced only after the checks, so the entry equals kCompleted whatever the measured
        // time.
        l.message = "completed";
      }
      out.push_back(std::move(l));
    }
    return out;
  }

  testing::LogCapture logs_;
  testing::OnRuntime runtime_;
};

const LogLine kStage1{"INFO", "vellgard::pipeline", "Stage 1: Intent Classification"};
const LogLine kCompression{"INFO", "vellgard::pipeline", "Stage 2-4: Context Compression & Prompt Engineering"};
const LogLine kCompleted{"INFO", "vellgard::pipeline", "completed"};

// The fallback warning wraps the full message of the failing error between fixed texts.
LogLine warn(std::string error_text) {
  return {"WARN", "vellgard::pipeline",
          "LLM classification failed: " + error_text + ", falling back to fast classifier"};
}

TEST_F(PipelineTest, FailedClassificationFallsBackToTheKeywordClassifier) {
  const std::uint16_t port = platform::net::testing::closed_port();
  const std::string down = fmt::format("http://127.0.0.1:{}/v1/chat/completions", port);
  const std::string sending = "error sending request for url (" + down + ")";
  FakeModelServer busy(testing::http_reply(503, "Service Unavailable", "busy", "text/plain"));
  FakeModelServer chatty(testing::http_reply(200, "OK", testing::completion_body("I would say SHELL")));
  struct Case {
    std::string endpoint;
    std::vector<LogLine> failure_lines;  // the client's line, if any, and the warning
  };
  // Three failures along different paths. An unreachable port gives an Http error plus a client
  // line, and a 503 gives an Llm error plus a client line. A 200 whose text is not JSON gives no
  // client line, only a classification parse error. Each case must still succeed through the
  // keyword classifier.
  const Case cases[] = {
      {down,
       {{"ERROR", "vellgard::llm", "LLM request error: " + sending}, warn("HTTP request error: " + sending)}},
      {busy.url(),
       {{"ERROR", "vellgard::llm", "LLM request failed: 503 Service Unavailable - busy"},
        warn("LLM inference error: Request failed with status 503 Service Unavailable: busy")}},
      {chatty.url(),
       {warn("Intent classification error: Failed to parse intent classification: expected value at line 1 "
             "column 1")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    logs_ = testing::LogCapture();
    // The assistant message comes first, so only the last user text is classified; its words match
    // the shell keywords and give Shell at 0.8.
    const std::vector<ChatMessage> messages = {testing::assistant("hi"), user("list the files")};
    const Outcome out = process(with_endpoint(c.endpoint), messages);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->classification,
              (IntentClassification{Intent::Shell, 0.8f, "Matched shell-related keywords", std::nullopt}));
    EXPECT_EQ(out->route, Route::LocalOnly);
    EXPECT_TRUE(out->is_local);
    // Nothing is planned because the text names no folder and asks for no count.
    EXPECT_TRUE(out->planned_commands.empty());
    EXPECT_EQ(out->messages, messages);
    EXPECT_TRUE(out->images.empty());

    std::vector<LogLine> expected = {kStage1};
    expected.insert(expected.end(), c.failure_lines.begin(), c.failure_lines.end());
    // Routing logs at debug level, with the high-confidence note for Shell at 0.8.
    expected.push_back({"DEBUG", "vellgard::intent", "Routing: SHELL -> LOCAL_ONLY (high confidence)"});
    expected.push_back(kCompleted);
    EXPECT_EQ(run_lines("SHELL", "local_only"), expected);
  }
}

TEST_F(PipelineTest, RemoteRouteCompressesTheMessages) {
  FakeModelServer server(testing::http_reply(
      200, "OK", testing::completion_body(R"({"intent":"ARCHITECTURE","confidence":0.9,"reasoning":"design"})")));
  std::string long_text;
  // 25 lines per message exceed the listing limit, so compression changes the user text. The
  // expectation is computed with compress_messages on a default TextCompressionConfig rather than
  // written out, and must differ from the input.
  for (int i = 0; i < 25; ++i) long_text += "line\n";
  const std::vector<ChatMessage> messages = {testing::assistant(long_text), user(long_text)};
  const Outcome out = process(with_endpoint(server.url()), messages);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->classification, (IntentClassification{Intent::Architecture, 0.9f, "design", std::nullopt}));
  EXPECT_EQ(out->route, Route::RemoteOnly);
  EXPECT_FALSE(out->is_local);
  EXPECT_TRUE(out->planned_commands.empty());
  config::TextCompressionConfig compression;
  EXPECT_EQ(out->messages, *compress_messages(compression, messages));
  EXPECT_NE(out->messages, messages);
  // The remote route adds the compression stage line between routing and completion; there is no
  // image line because no images were given.
  EXPECT_EQ(run_lines("ARCHITECTURE", "remote_only"),
            (std::vector<LogLine>{kStage1,
                                  {"DEBUG", "vellgard::intent", "Routing: ARCHITECTURE -> REMOTE_ONLY"},
                                  kCompression,
                                  kCompleted}));
}

TEST_F(PipelineTest, LocalRoutePlansCommandsAndKeepsTheMessages) {
  FakeModelServer server(
      testing::http_reply(200, "OK", testing::completion_body(R"({"intent":"SHELL","confidence":0.95})")));
  // "show" with "src" plans the src listing and "count the files" plans the file count, in that
  // order; the local route leaves the messages untouched.
  const std::vector<ChatMessage> messages = {user("show src and count the files")};
  const Outcome out = process(with_endpoint(server.url()), messages);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->route, Route::LocalOnly);
  EXPECT_EQ(out->messages, messages);
  EXPECT_EQ(out->planned_commands,
            (std::vector<PlannedCommand>{{"ls", {"-la", "src"}, std::nullopt, false},
                                         {"find", {".", "-type", "f"}, std::nullopt, false}}));
}

TEST_F(PipelineTest, WithoutUserMessageNothingIsAskedAndTheRequestGoesRemote) {
  FakeModelServer server(testing::http_reply(200, "OK", testing::completion_body(R"({"intent":"SHELL"})")));
  // With only a system message, classification returns Unknown at confidence 0 without contacting
  // the model, seen as zero connections. The low-confidence fallback then sends the request
  // remote.
  const std::vector<ChatMessage> messages = {
      testing::message(types::Role::System, types::MessageContent{std::string("sys")})};
  const Outcome out = process(with_endpoint(server.url()), messages);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->classification,
            (IntentClassification{Intent::Unknown, 0.0f, "No user message found", std::nullopt}));
  EXPECT_EQ(out->route, Route::RemoteOnly);
  EXPECT_EQ(out->messages, messages);
  EXPECT_EQ(server.connections(), 0);
  EXPECT_EQ(run_lines("UNKNOWN", "remote_only"),
            (std::vector<LogLine>{
                kStage1,
                {"DEBUG", "vellgard::intent", "Routing: UNKNOWN (0) -> REMOTE_ONLY (low confidence fallback)"},
                kCompression,
                kCompleted}));
}

TEST_F(PipelineTest, ImageStageRunsOnlyWhenEnabledAndGivenImages) {
  const std::vector<types::ImageUrl> two = {{"/img/logo.png", std::nullopt}, {"/reports/q3.png", std::nullopt}};
  struct Case {
    bool enabled;
    std::vector<types::ImageUrl> images;
    bool runs;
  };
  // The stage runs only when it is enabled and given at least one image; its line then comes just
  // before the completion line.
  const Case cases[] = {{true, two, true}, {false, two, false}, {true, {}, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.enabled << " " << c.images.size());
    logs_ = testing::LogCapture();
    config::Config config = config::Config::built_in();
    config.image_pipeline.enabled = c.enabled;
    // No user message: nothing is asked of the local model.
    const Outcome out = process(config, {}, c.images);
    ASSERT_TRUE(out) << out.error().message();
    const std::vector<LogLine> lines = run_lines("UNKNOWN", "remote_only");
    ASSERT_GE(lines.size(), 2u);
    const LogLine image_line{"INFO", "vellgard::pipeline", "Stage 5-8: Image Processing (2 images)"};
    if (c.runs) {
      EXPECT_EQ(lines[lines.size() - 2], image_line);
      // The first image lies under /img/ and counts as decorative, so it is dropped; the second is
      // kept in compressed form.
      EXPECT_EQ(out->images, run_image_stage(config.image_pipeline, c.images));
      ASSERT_EQ(out->images.size(), 2u);
      EXPECT_EQ(out->images[0].action, ImageAction::Dropped);
      EXPECT_EQ(out->images[1].action, ImageAction::Compressed);
    } else {
      // Counted rather than looked up at one position, so a stray image line anywhere fails.
      EXPECT_EQ(std::count(lines.begin(), lines.end(), image_line), 0);
      EXPECT_TRUE(out->images.empty());
    }
    EXPECT_EQ(lines.back(), kCompleted);
  }
}

TEST(PipelineCreate, EachPipelineBuildsItsOwnClientFromItsConfiguration) {
  config::Config config = config::Config::built_in();
  config.llm.timeout_secs = 3;
  config.routing.local_only_intents = {"debug"};
  auto a = Pipeline::create(config);
  // Two pipelines from one config: each copies the config, the 3-second limit appears as 3000 ms,
  // and the settings objects have different addresses, so no client is shared.
  auto b = Pipeline::create(config);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->config(), config);
  EXPECT_EQ(a->router().routing(), config.routing);
  EXPECT_EQ(a->router().client().config(), config.llm);
  EXPECT_EQ(a->router().client().http_settings().total_timeout, std::chrono::milliseconds(3000));
  EXPECT_NE(&a->router().client().http_settings(), &b->router().client().http_settings());
}

}  // namespace
}  // namespace vellgard::pipeline
