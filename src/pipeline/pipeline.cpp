/*
 * Drives one request: process times the run, classifies the messages through the router's model
 * or, when that fails, through the keyword classifier, then hands over to run_stages. run_stages
 * picks the route and runs either command planning or compression, followed by the image stage.
 * Everything a run reads lives in the object and is fixed at construction, which is why both
 * methods can be const.
 */
#include "pipeline/pipeline.hpp"

#include <chrono>

#include "platform/log/log.hpp"

namespace vellgard::pipeline {
namespace {

constexpr std::string_view kTarget = "vellgard::pipeline";

}  // namespace

// config_ is declared before the three stage sections, so it is already moved in when each of them
// is copied from it.
Pipeline::Pipeline(config::Config config, intent::IntentRouter router)
    : config_(std::move(config)),
      router_(std::move(router)),
      image_pipeline_(config_.image_pipeline),
      tool_execution_(config_.tool_execution),
      text_compression_(config_.text_compression) {}

Result<Pipeline, AppError> Pipeline::create(config::Config config) {
  auto client = llm::LlmClient::create(config.llm);
  // A failed client build is the only way create fails; its error is passed on as it is.
  if (!client) return unexpected(std::move(client.error()));
  intent::IntentRouter router(config.routing, std::move(*client));
  return Pipeline(std::move(config), std::move(router));
}

boost::asio::awaitable<Result<PipelineResult, AppError>> Pipeline::process(
    std::vector<types::ChatMessage> messages, std::vector<types::ImageUrl> images,
    std::optional<std::vector<types::Tool>> /*tools: carried, never used*/) const {
  const auto start = std::chrono::steady_clock::now();
  VG_INFO(kTarget, "Stage 1: Intent Classification");

  // The view borrows messages only for the classification; they are moved into run_stages once it
  // is done.
  const std::span<const types::ChatMessage> view(messages);
  auto classified = co_await router_.classify(view);
  if (!classified) {
    VG_WARN(kTarget, "LLM classification failed: {}, falling back to fast classifier", classified.error().message());
    // The fallback's result replaces the error, so classified holds a value when it is
    // dereferenced below.
    classified = intent::classify_fast(messages);
  }

  auto result = run_stages(std::move(*classified), std::move(messages), images);
  // A failed run returns without the completion line.
  if (!result) co_return std::move(result);

  // Whole milliseconds, the fraction dropped.
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  VG_INFO(kTarget, "Pipeline completed in {}ms, intent={}, route={}", elapsed.count(),
          result->classification.intent.name(), result->route.name());
  co_return std::move(result);
}

Result<PipelineResult, AppError> Pipeline::run_stages(intent::IntentClassification classification,
                                                      std::vector<types::ChatMessage> messages,
                                                      std::span<const types::ImageUrl> images) const {
  PipelineResult result;
  result.route = router_.decide(classification);
  result.is_local = result.route == intent::Route::LocalOnly;

  if (result.is_local) {
    // Planning reads messages before they are moved into the result.
    result.planned_commands = plan_commands(tool_execution_, classification, messages);
    // The run owns its input: the unchanged copy is the input itself.
    result.messages = std::move(messages);
  } else {
    VG_INFO(kTarget, "Stage 2-4: Context Compression & Prompt Engineering");
    auto compressed = compress_messages(text_compression_, messages);
    if (!compressed) return unexpected(std::move(compressed.error()));
    result.messages = std::move(*compressed);
  }

  if (config_.image_pipeline.enabled && !images.empty()) {
    VG_INFO(kTarget, "Stage 5-8: Image Processing ({} images)", images.size());
    result.images = run_image_stage(image_pipeline_, images);
  }

  // Moved last, because decide and plan_commands read it above.
  result.classification = std::move(classification);
  return result;
}

}  // namespace vellgard::pipeline
