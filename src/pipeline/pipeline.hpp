#pragma once
// The request pipeline object. Each pipeline keeps a configuration copy of
// its own: the shared state and every pipeline own their configuration, so
// nothing is shared across them without a handle.
#include "config/config.hpp"
#include "error/app_error.hpp"
#include "platform/result.hpp"

namespace vellgard::pipeline {

class Pipeline {
 public:
  // Builds the pipeline from its own copy of the configuration. Fails with
  // an AppError when one of its parts cannot be built.
  static Result<Pipeline, AppError> create(config::Config config);

  const config::Config& config() const { return config_; }

 private:
  explicit Pipeline(config::Config config) : config_(std::move(config)) {}
  config::Config config_;
};

}  // namespace vellgard::pipeline
