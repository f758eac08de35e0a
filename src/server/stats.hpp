#pragma once
// The statistics record behind /stats: counters by destination (the
// proxy's own local replies, the remote API, the local model server) and per
// model name. Every counter is a u64 that starts at 0 and wraps on overflow.
// The recorders are called with the lock of the record's shard held; each
// raises its group counters, then the entry of the model (created with
// zeros on first use).
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "platform/json/value.hpp"
#include "platform/net/http.hpp"

namespace vellgard::server {

struct AppState;

struct ModelStats {
  std::uint64_t requests = 0;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t stream_requests = 0;
  bool operator==(const ModelStats&) const = default;
};

struct LocalStats {
  std::uint64_t requests = 0;
  std::uint64_t input_tokens_estimated = 0;
  bool operator==(const LocalStats&) const = default;
};

struct RemoteStats {
  std::uint64_t requests = 0;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t stream_requests = 0;
  std::uint64_t stream_input_tokens = 0;
  std::uint64_t stream_output_tokens = 0;
  std::uint64_t bypass_requests = 0;
  std::uint64_t stream_mid_errors = 0;
  bool operator==(const RemoteStats&) const = default;
};

struct LlmStats {
  std::uint64_t stream_requests = 0;
  std::uint64_t stream_input_tokens = 0;
  std::uint64_t stream_output_tokens = 0;
  std::uint64_t requests = 0;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  bool operator==(const LlmStats&) const = default;
};

struct ProxyStats {
  // Ordered by the byte order of the names, which is also the reply's order.
  std::map<std::string, ModelStats, std::less<>> per_model;
  LocalStats local;
  RemoteStats remote;
  LlmStats llm;

  // The entry of a model name, created with zeros when the name is new.
  ModelStats& model(std::string_view name);

  void record_llm_request(std::string_view model, std::uint64_t prompt_tokens, std::uint64_t completion_tokens);
  // Bypass replies count on bypass_requests, not on requests, with their tokens.
  void record_bypass_request(std::string_view model, std::uint64_t prompt_tokens, std::uint64_t completion_tokens);
  void record_remote_request(std::string_view model, std::uint64_t prompt_tokens, std::uint64_t completion_tokens);
  void record_remote_stream(std::string_view model);
  void record_llm_stream(std::string_view model);

  // Adds every counter of `other` to this record's (per model too), which
  // is how the shards of the shared record are summed.
  void add(const ProxyStats& other);
};

// One per_model member of the /stats reply: the model name and its object
// {input_tokens, output_tokens, requests, stream_requests, total_tokens}.
std::pair<std::string, platform::json::Value> model_stats_to_json(const std::string& name, const ModelStats& stats);

// The /stats reply value: the counter (read before the statistics), four
// configuration values and the whole record as it stood at one moment.
platform::json::Value stats_json(const AppState& state);

// 200, application/json, the compact stats_json body.
platform::net::Response stats_handler(const AppState& state);

}  // namespace vellgard::server
