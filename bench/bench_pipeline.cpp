// The request pipeline's own work, everything of a run but the wait for the
// local model, on a 20-message conversation of about 50 KB: building the
// classification request body, reading the model's reply and its JSON
// candidate, the routing decision and the route's stage (compression for
// the remote route, command planning for the local one). Also the keyword
// classifier on a 1 KB message without any keyword (every list is tried).
#include <benchmark/benchmark.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "intent/router.hpp"
#include "llm/llm_client.hpp"
#include "pipeline/pipeline.hpp"
#include "platform/json/writer.hpp"

namespace {

namespace vg = vellgard;
using vg::types::ChatMessage;
using vg::types::MessageContent;
using vg::types::Role;

std::string repeat_to(std::string_view unit, std::size_t size) {
  std::string s;
  while (s.size() + unit.size() <= size) s += unit;
  return s;
}

// 20 messages, user and assistant in turn, each about 2.5 KB of 60-byte
// lines (some 42 lines: the user messages are cut to 20 by compression).
std::vector<ChatMessage> conversation() {
  const std::string text =
      repeat_to("src/module/file_name_" "0123.cpp:120: int value = compute(x, y);\n", 2560);
  std::vector<ChatMessage> out;
  for (int i = 0; i < 20; ++i) {
    out.push_back(ChatMessage{i % 2 == 0 ? Role::User : Role::Assistant, MessageContent{text}, std::nullopt,
                              std::nullopt, std::nullopt});
  }
  out.back() = ChatMessage{Role::User, MessageContent{"list the files in src and " + text}, std::nullopt,
                           std::nullopt, std::nullopt};
  return out;
}

std::string reply_body(std::string_view content) {
  std::string quoted;
  vg::platform::json::append_string(quoted, content);
  return R"({"id":"c","object":"chat.completion","created":1,"model":"m","choices":[{"index":0,"message":)"
         R"({"role":"assistant","content":)" +
         quoted + R"(},"finish_reason":"stop"}],"usage":{"prompt_tokens":900,"completion_tokens":30,"total_tokens":930}})";
}

void run_pipeline(benchmark::State& state, std::string_view model_answer) {
  auto pipeline = vg::pipeline::Pipeline::create(vg::config::Config::built_in());
  if (!pipeline) throw std::runtime_error(pipeline.error().message());
  const std::vector<ChatMessage> messages = conversation();
  const std::string reply = reply_body(model_answer);
  std::size_t bytes = 0;
  for (const auto& m : messages) bytes += m.content.text().size();

  for (auto _ : state) {
    // The run owns its messages: the caller's copy.
    std::vector<ChatMessage> input = messages;

    // The classification request (what classify sends).
    std::vector<ChatMessage> request;
    request.push_back(ChatMessage{
        Role::User, MessageContent{vg::intent::classification_request_text(input.back().content.text())},
        std::nullopt, std::nullopt, std::nullopt});
    std::string body = pipeline->router().client().request_body(
        std::move(request), std::string(vg::intent::kClassifierSystemText), std::nullopt);
    benchmark::DoNotOptimize(body.data());

    // The reply, read and parsed.
    auto response = vg::types::ChatCompletionResponse::from_json(reply);
    auto classification = vg::intent::IntentRouter::parse_classification(vg::llm::reply_text(*response));

    // Routing and the route's stage.
    auto result = pipeline->run_stages(std::move(*classification), std::move(input), {});
    benchmark::DoNotOptimize(result->messages.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_PipelineRemoteRoute50K(benchmark::State& state) {
  run_pipeline(state, R"({"intent":"ARCHITECTURE","confidence":0.9,"reasoning":"design work"})");
}
void BM_PipelineLocalRoute50K(benchmark::State& state) {
  run_pipeline(state, "```json\n{\"intent\":\"SHELL\",\"confidence\":0.95,\"reasoning\":\"listing\"}\n```");
}

void BM_ClassifyFast1K(benchmark::State& state) {
  const std::vector<ChatMessage> messages = {
      ChatMessage{Role::User, MessageContent{repeat_to("Alpha beta gamma omega zeta kappa sigma. ", 1024)},
                  std::nullopt, std::nullopt, std::nullopt}};
  if (vg::intent::classify_fast(messages).reasoning != "No patterns matched, using default") {
    throw std::logic_error("the message must not hold a keyword");
  }
  for (auto _ : state) {
    auto c = vg::intent::classify_fast(messages);
    benchmark::DoNotOptimize(c.confidence);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 1024));
}

BENCHMARK(BM_PipelineRemoteRoute50K);
BENCHMARK(BM_PipelineLocalRoute50K);
BENCHMARK(BM_ClassifyFast1K);

}  // namespace

BENCHMARK_MAIN();
