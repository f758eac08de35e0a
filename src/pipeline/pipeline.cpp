#include "pipeline/pipeline.hpp"

namespace vellgard::pipeline {

Result<Pipeline, AppError> Pipeline::create(config::Config config) { return Pipeline(std::move(config)); }

}  // namespace vellgard::pipeline
