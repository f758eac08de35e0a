/*
 * Keeps the /stats counters: each recorder raises one destination group and the model's entry in a
 * ProxyStats, add merges whole records counter by counter through CounterList, and build turns one
 * record plus the processed-request counter and four config values into the reply object.
 * stats_json takes the counter first and then runs build inside the shared record's read, so the
 * JSON is built from the record as read and never from a live one. stats_handler only serializes
 * that value.
 */
#include "server/stats.hpp"

#include "platform/json/writer.hpp"
#include "platform/net/client/client.hpp"
#include "server/app_state.hpp"

namespace vellgard::server {

namespace json = platform::json;

namespace {

// One non-streaming request with its tokens, on a destination group (the
// request on the group's counter `requests`) and then on the model's entry.
template <class Group>
void count_request(ProxyStats& stats, Group& group, std::uint64_t& requests, std::string_view name,
                   std::uint64_t prompt_tokens, std::uint64_t completion_tokens) {
  // `requests` is a reference into `group` chosen by the caller, so remote requests and bypass
  // replies raise different counters while both add tokens to the same remote input_tokens and
  // output_tokens.
  requests += 1;
  group.input_tokens += prompt_tokens;
  group.output_tokens += completion_tokens;
  // The model entry takes one request from every recorder, llm, remote and bypass alike, so a
  // model's requests is the sum over all three.
  ModelStats& entry = stats.model(name);
  entry.requests += 1;
  entry.input_tokens += prompt_tokens;
  entry.output_tokens += completion_tokens;
}

}  // namespace

ModelStats& ProxyStats::model(std::string_view name) {
  auto it = per_model.find(name);
  // The transparent std::less<> lets find take the string_view; a std::string is built only on a
  // miss. Calling model("a") twice inserts zeros once, then returns that same entry.
  if (it == per_model.end()) it = per_model.emplace(std::string(name), ModelStats{}).first;
  return it->second;
}

void ProxyStats::record_llm_request(std::string_view name, std::uint64_t prompt_tokens,
                                    std::uint64_t completion_tokens) {
  count_request(*this, llm, llm.requests, name, prompt_tokens, completion_tokens);
}

void ProxyStats::record_bypass_request(std::string_view name, std::uint64_t prompt_tokens,
                                       std::uint64_t completion_tokens) {
  count_request(*this, remote, remote.bypass_requests, name, prompt_tokens, completion_tokens);
}

void ProxyStats::record_remote_request(std::string_view name, std::uint64_t prompt_tokens,
                                       std::uint64_t completion_tokens) {
  count_request(*this, remote, remote.requests, name, prompt_tokens, completion_tokens);
}

// Only the start is counted here; a stream's tokens arrive later from SseRelayStream::scan_line
// into the stream_* counters and the entry's tokens.
void ProxyStats::record_remote_stream(std::string_view name) {
  remote.stream_requests += 1;
  model(name).stream_requests += 1;
}

void ProxyStats::record_llm_stream(std::string_view name) {
  llm.stream_requests += 1;
  model(name).stream_requests += 1;
}

namespace {

// Every counter of each group, for summing records. Each group is only u64
// counters, and its list must name them all (the size check): a field added
// to a group but not here would be lost from /stats.
template <class Group, auto... Fields>
struct CounterList {
  // Example: RemoteStats has 8 u64 fields, 64 bytes; adding a ninth makes it 72 and the build
  // fails until the field is listed.
  static_assert(sizeof(Group) == sizeof...(Fields) * sizeof(std::uint64_t));
  // A fold over the member pointers: one unsigned += per field, wrapping on overflow.
  static void add(Group& to, const Group& from) { ((to.*Fields += from.*Fields), ...); }
};

using ModelCounters = CounterList<ModelStats, &ModelStats::requests, &ModelStats::input_tokens,
                                  &ModelStats::output_tokens, &ModelStats::stream_requests>;
using LocalCounters = CounterList<LocalStats, &LocalStats::requests, &LocalStats::input_tokens_estimated>;
using RemoteCounters =
    CounterList<RemoteStats, &RemoteStats::requests, &RemoteStats::input_tokens, &RemoteStats::output_tokens,
                &RemoteStats::stream_requests, &RemoteStats::stream_input_tokens, &RemoteStats::stream_output_tokens,
                &RemoteStats::bypass_requests, &RemoteStats::stream_mid_errors>;
using LlmCounters = CounterList<LlmStats, &LlmStats::stream_requests, &LlmStats::stream_input_tokens,
                                &LlmStats::stream_output_tokens, &LlmStats::requests, &LlmStats::input_tokens,
                                &LlmStats::output_tokens>;

}  // namespace

void ProxyStats::add(const ProxyStats& other) {
  // Merged by name: a model only in `other` is created here with zeros and then receives its
  // counts.
  for (const auto& [name, entry] : other.per_model) ModelCounters::add(model(name), entry);
  LocalCounters::add(local, other.local);
  RemoteCounters::add(remote, other.remote);
  LlmCounters::add(llm, other.llm);
}

std::pair<std::string, json::Value> model_stats_to_json(const std::string& name, const ModelStats& stats) {
  json::Object o;
  o.set("requests", json::Value(stats.requests));
  o.set("stream_requests", json::Value(stats.stream_requests));
  o.set("input_tokens", json::Value(stats.input_tokens));
  o.set("output_tokens", json::Value(stats.output_tokens));
  // Computed at output, not stored; the sum wraps modulo 2^64.
  o.set("total_tokens", json::Value(stats.input_tokens + stats.output_tokens));
  return {name, json::Value(std::move(o))};
}

namespace {

json::Value build(const ProxyStats& s, std::uint64_t requests_processed, const config::Config& config) {
  json::Object local;
  local.set("requests", json::Value(s.local.requests));
  local.set("input_tokens_estimated", json::Value(s.local.input_tokens_estimated));

  const RemoteStats& r = s.remote;
  // Bypass tokens are already inside input_tokens and output_tokens, so these totals include them
  // with the streamed tokens.
  const std::uint64_t remote_in = r.input_tokens + r.stream_input_tokens;
  const std::uint64_t remote_out = r.output_tokens + r.stream_output_tokens;
  json::Object remote;
  remote.set("requests", json::Value(r.requests));
  remote.set("stream_requests", json::Value(r.stream_requests));
  remote.set("bypass_requests", json::Value(r.bypass_requests));
  remote.set("input_tokens", json::Value(r.input_tokens));
  remote.set("output_tokens", json::Value(r.output_tokens));
  remote.set("stream_input_tokens", json::Value(r.stream_input_tokens));
  remote.set("stream_output_tokens", json::Value(r.stream_output_tokens));
  remote.set("stream_mid_errors", json::Value(r.stream_mid_errors));
  remote.set("total_input_tokens", json::Value(remote_in));
  remote.set("total_output_tokens", json::Value(remote_out));
  remote.set("total_tokens", json::Value(remote_in + remote_out));

  const LlmStats& l = s.llm;
  json::Object llm;
  llm.set("requests", json::Value(l.requests));
  llm.set("stream_requests", json::Value(l.stream_requests));
  llm.set("input_tokens", json::Value(l.input_tokens));
  llm.set("output_tokens", json::Value(l.output_tokens));
  llm.set("stream_input_tokens", json::Value(l.stream_input_tokens));
  llm.set("stream_output_tokens", json::Value(l.stream_output_tokens));
  // The llm total sums all four token counters, streamed and not.
  llm.set("total_tokens",
          json::Value(l.input_tokens + l.output_tokens + l.stream_input_tokens + l.stream_output_tokens));

  json::Object per_model;
  for (const auto& [name, entry] : s.per_model) {
    auto [key, value] = model_stats_to_json(name, entry);
    per_model.set(std::move(key), std::move(value));
  }

  json::Object top;
  top.set("requests_processed", json::Value(requests_processed));
  top.set("upstream", json::Value(platform::net::shown_url(config.server.upstream_url)));
  top.set("local_llm", json::Value(platform::net::shown_url(config.llm.endpoint)));
  top.set("image_pipeline_enabled", json::Value(config.image_pipeline.enabled));
  top.set("tool_execution_enabled", json::Value(config.tool_execution.enabled));
  top.set("local", json::Value(std::move(local)));
  top.set("remote", json::Value(std::move(remote)));
  top.set("llm", json::Value(std::move(llm)));
  top.set("per_model", json::Value(std::move(per_model)));
  return json::Value(std::move(top));
}

}  // namespace

json::Value stats_json(const AppState& state) {
  // Two separate reads: requests_processed need not match the sums of the counters in the record
  // read next.
  const std::uint64_t processed = state.requests_processed->snapshot();
  // config is captured by reference; build's result is returned out of the read.
  return state.stats->read([&](const ProxyStats& s) { return build(s, processed, state.config); });
}

platform::net::Response stats_handler(const AppState& state) {
  platform::net::Response response;
  response.status = 200;
  response.headers.set("content-type", "application/json");
  response.body = json::to_string(stats_json(state));
  return response;
}

}  // namespace vellgard::server
