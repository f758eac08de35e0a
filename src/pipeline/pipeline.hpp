#pragma once
// The request pipeline object. Built once from its own configuration copy at
// start-up (the shared state and its clone each build one) and never
// changed; runs of different requests read it at the same time without a
// lock.
//
// One run: classify with the local model (falling back to the keyword
// classifier when that fails), decide the route, then plan local commands
// (local route) or compress the conversation (remote routes), run the image
// stage when it is enabled and images were given, and log the completion
// line. Lines of target "vellgard::pipeline", in this order:
//   INFO "Stage 1: Intent Classification"
//   WARN "LLM classification failed: {}, falling back to fast classifier"
//   INFO "Stage 2-4: Context Compression & Prompt Engineering"  (remote routes)
//   INFO "Stage 5-8: Image Processing ({} images)"
//   INFO "Pipeline completed in {}ms, intent={}, route={}"
#include <boost/asio/awaitable.hpp>

#include <optional>
#include <span>
#include <vector>

#include "config/config.hpp"
#include "error/app_error.hpp"
#include "intent/intent.hpp"
#include "intent/router.hpp"
#include "pipeline/stages.hpp"
#include "platform/result.hpp"
#include "types/chat.hpp"

namespace vellgard::pipeline {

struct PipelineResult {
  // What the route was decided from.
  intent::IntentClassification classification;
  intent::Route route;
  // route == LocalOnly.
  bool is_local = false;
  // To forward: compressed for the remote routes, the input unchanged for
  // LocalOnly.
  std::vector<types::ChatMessage> messages;
  // One per input image when the image stage ran, else empty.
  std::vector<ImageResult> images;
  // LocalOnly only; never executed.
  std::vector<PlannedCommand> planned_commands;
};

class Pipeline {
 public:
  // Builds the local model client from the `llm` section, the router from
  // it and the `routing` section, and keeps the configuration. Fails only
  // when the client's HTTP client cannot be built:
  // Config(Validation(<its build error text>)).
  static Result<Pipeline, AppError> create(config::Config config);

  // One run, on a runtime worker thread. Takes its arguments over; `tools`
  // is carried and never used. Classification failures do not fail the run
  // (they fall back to the keyword classifier), and no other stage fails
  // today, so the error is only there for the stages' declared failures.
  // Cancelling the awaiting coroutine cancels the classification request;
  // the run then ends with the HTTP client's exception.
  //
  // Build the arguments into named locals before co_await-ing (g++ 12
  // destroys aggregate temporaries of a co_await expression twice).
  boost::asio::awaitable<Result<PipelineResult, AppError>> process(
      std::vector<types::ChatMessage> messages, std::vector<types::ImageUrl> images,
      std::optional<std::vector<types::Tool>> tools) const;

  // Everything of a run after the classification (the route, its stage and
  // the image stage), without waiting for anything and without the
  // completion line.
  Result<PipelineResult, AppError> run_stages(intent::IntentClassification classification,
                                              std::vector<types::ChatMessage> messages,
                                              std::span<const types::ImageUrl> images) const;

  const config::Config& config() const { return config_; }
  const intent::IntentRouter& router() const { return router_; }

 private:
  Pipeline(config::Config config, intent::IntentRouter router);

  config::Config config_;
  intent::IntentRouter router_;
  config::ImagePipelineConfig image_pipeline_;
  config::ToolExecutionConfig tool_execution_;
  config::TextCompressionConfig text_compression_;
};

}  // namespace vellgard::pipeline
