/*
 * Tests ProxyStats, the record of request and token counts that each recorder raises for its group
 * and its model. Also tests the /stats reply, built from that record, the request counter and
 * parts of the configuration. The reply is compared byte for byte, with keys in byte order at
 * every level and totals derived from the counters. The threaded case writes through the shared
 * stats and counter handles from many threads at once. It checks that reads never see a partial
 * record and that the result serialises exactly like one made on a single thread.
 */
#include "server/stats.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "platform/json/writer.hpp"
#include "server/app_state.hpp"

namespace vellgard::server {
namespace {

// One recorder call, paired with a hand-built record that it should equal, compared one field
// group at a time.
struct RecorderCase {
  const char* name;
  std::function<void(ProxyStats&)> record;
  std::function<void(ProxyStats&)> expect;  // builds the expected record by hand
};

TEST(ProxyStats, EachRecorderRaisesItsGroupAndTheModelEntry) {
  const std::vector<RecorderCase> cases = {
      {"llm request", [](ProxyStats& s) { s.record_llm_request("m", 10, 5); },
       [](ProxyStats& s) {
         // The comma operator sets the three group counters in one statement.
         s.llm.requests = 1, s.llm.input_tokens = 10, s.llm.output_tokens = 5;
         // ModelStats members in order are requests, input tokens, output tokens and stream
         // requests.
         s.per_model["m"] = ModelStats{1, 10, 5, 0};
       }},
      {"bypass request", [](ProxyStats& s) { s.record_bypass_request("m", 7, 3); },
       [](ProxyStats& s) {
         s.remote.bypass_requests = 1, s.remote.input_tokens = 7, s.remote.output_tokens = 3;
         s.per_model["m"] = ModelStats{1, 7, 3, 0};
       }},
      {"remote request", [](ProxyStats& s) { s.record_remote_request("m", 7, 3); },
       [](ProxyStats& s) {
         s.remote.requests = 1, s.remote.input_tokens = 7, s.remote.output_tokens = 3;
         s.per_model["m"] = ModelStats{1, 7, 3, 0};
       }},
      {"remote stream", [](ProxyStats& s) { s.record_remote_stream("m"); },
       [](ProxyStats& s) {
         s.remote.stream_requests = 1;
         // A stream recorder adds no tokens and no plain request.
         s.per_model["m"] = ModelStats{0, 0, 0, 1};
       }},
      {"llm stream", [](ProxyStats& s) { s.record_llm_stream("m"); },
       [](ProxyStats& s) {
         s.llm.stream_requests = 1;
         s.per_model["m"] = ModelStats{0, 0, 0, 1};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProxyStats actual;
    c.record(actual);
    ProxyStats expected;
    c.expect(expected);
    EXPECT_EQ(actual.per_model, expected.per_model);
    EXPECT_EQ(actual.local, expected.local);
    EXPECT_EQ(actual.remote, expected.remote);
    EXPECT_EQ(actual.llm, expected.llm);

    // A second call adds to the same entry instead of creating another.
    c.record(actual);
    EXPECT_EQ(actual.per_model.size(), 1u);
  }
}

TEST(ProxyStats, CountersWrapOnOverflow) {
  ProxyStats s;
  // Adding 2 to 2^64 - 1 wraps to 1, in both the group counter and the model entry.
  s.record_remote_request("m", std::numeric_limits<std::uint64_t>::max(), 0);
  s.record_remote_request("m", 2, 0);
  EXPECT_EQ(s.remote.input_tokens, 1u);
  EXPECT_EQ(s.per_model["m"].input_tokens, 1u);
}

class StatsReply : public ::testing::Test {
 protected:
  // Distinct upstream, local endpoint and model values, with the image pipeline off and tool
  // execution on, so that each shows up recognisably in the reply.
  static config::Config test_config() {
    config::Config c = config::Config::built_in();
    c.server.upstream_url = "https://api.example.test/v1";
    c.llm.endpoint = "http://127.0.0.1:1/v1/chat/completions";
    c.llm.model = "local-model";
    c.image_pipeline.enabled = false;
    c.tool_execution.enabled = true;
    return c;
  }
  StatsReply() : server_(*ProxyServer::create(test_config())) {}
  AppState& state() { return server_.state; }
  // Runs the stats handler and checks its status and JSON content type before returning the body.
  std::string body() {
    auto r = stats_handler(state());
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers.get("content-type"), "application/json");
    return std::get<std::string>(r.body);
  }
  ProxyServer server_;
};

TEST_F(StatsReply, EmptyRecordHasEveryCounterZeroAndTheConfiguredValues) {
  // An empty record still writes every group and counter, with per_model as an empty object.
  EXPECT_EQ(body(),
            "{\"image_pipeline_enabled\":false,"
            "\"llm\":{\"input_tokens\":0,\"output_tokens\":0,\"requests\":0,\"stream_input_tokens\":0,"
            "\"stream_output_tokens\":0,\"stream_requests\":0,\"total_tokens\":0},"
            "\"local\":{\"input_tokens_estimated\":0,\"requests\":0},"
            "\"local_llm\":\"http://127.0.0.1:1/v1/chat/completions\","
            "\"per_model\":{},"
            "\"remote\":{\"bypass_requests\":0,\"input_tokens\":0,\"output_tokens\":0,\"requests\":0,"
            "\"stream_input_tokens\":0,\"stream_mid_errors\":0,\"stream_output_tokens\":0,\"stream_requests\":0,"
            "\"total_input_tokens\":0,\"total_output_tokens\":0,\"total_tokens\":0},"
            "\"requests_processed\":0,\"tool_execution_enabled\":true,"
            "\"upstream\":\"https://api.example.test/v1\"}");
}

TEST_F(StatsReply, TotalsIncludeStreamedTokensAndModelsSortByBytes) {
  state().requests_processed->write([](std::uint64_t& n) { n = 4; });
  state().stats->write([](ProxyStats& s) {
    s.record_remote_request("model", 10, 5);
    // Model and model are separate entries; sorted by bytes, Model comes before local-model, which
    // comes before model.
    s.record_remote_stream("Model");
    // What a relayed remote stream adds when its usage event arrives.
    s.remote.stream_input_tokens += 100;
    s.remote.stream_output_tokens += 50;
    s.model("Model").input_tokens += 100;
    s.model("Model").output_tokens += 50;
    s.record_llm_stream("local-model");
    s.llm.stream_input_tokens += 1;
    s.llm.stream_output_tokens += 2;
    s.record_llm_request("local-model", 3, 4);
    s.local.requests += 1;
    s.local.input_tokens_estimated += 9;
    s.remote.stream_mid_errors += 1;
  });
  // The llm total of 10 is 3 + 4 + 1 + 2. The remote totals add the stream tokens, 10 + 100 = 110
  // and 5 + 50 = 55, giving 165, and each model's total is its input plus its output.
  EXPECT_EQ(body(),
            "{\"image_pipeline_enabled\":false,"
            "\"llm\":{\"input_tokens\":3,\"output_tokens\":4,\"requests\":1,\"stream_input_tokens\":1,"
            "\"stream_output_tokens\":2,\"stream_requests\":1,\"total_tokens\":10},"
            "\"local\":{\"input_tokens_estimated\":9,\"requests\":1},"
            "\"local_llm\":\"http://127.0.0.1:1/v1/chat/completions\","
            "\"per_model\":{"
            "\"Model\":{\"input_tokens\":100,\"output_tokens\":50,\"requests\":0,\"stream_requests\":1,"
            "\"total_tokens\":150},"
            "\"local-model\":{\"input_tokens\":3,\"output_tokens\":4,\"requests\":1,\"stream_requests\":1,"
            "\"total_tokens\":7},"
            "\"model\":{\"input_tokens\":10,\"output_tokens\":5,\"requests\":1,\"stream_requests\":0,"
            "\"total_tokens\":15}},"
            "\"remote\":{\"bypass_requests\":0,\"input_tokens\":10,\"output_tokens\":5,\"requests\":1,"
            "\"stream_input_tokens\":100,\"stream_mid_errors\":1,\"stream_output_tokens\":50,\"stream_requests\":1,"
            "\"total_input_tokens\":110,\"total_output_tokens\":55,\"total_tokens\":165},"
            "\"requests_processed\":4,\"tool_execution_enabled\":true,"
            "\"upstream\":\"https://api.example.test/v1\"}");
}

// Records from many threads at once (more threads than the record has
// shards, so some share one): every count is there exactly, each read sees
// whole records only, and /stats writes the same bytes as for the same
// records made on one thread.
TEST_F(StatsReply, RecordsFromManyThreadsAllCountAndReadAsOneRecord) {
  constexpr int kThreads = 24;
  constexpr int kRounds = 400;
  // Even threads all record under one shared model name and each odd thread under its own, and
  // every fourth round also records a stream.
  const auto record = [](ProxyStats& s, int t, int i) {
    s.record_bypass_request(t % 2 == 0 ? "even" : fmt::format("t{}", t), 3, 2);
    if (i % 4 == 0) s.record_remote_stream("shared");
    s.remote.stream_input_tokens += 1;  // a stream's usage, beside its request
  };

  // done stops the reader once the writers have finished, and torn counts reads that broke the
  // invariant.
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    // Each record adds 3 input tokens to its bypass request: a read that saw
    // half of one would break this.
    while (!done) {
      state().stats->read([&](const ProxyStats& s) {
        if (s.remote.input_tokens != 3 * s.remote.bypass_requests ||
            s.remote.stream_input_tokens != s.remote.bypass_requests) {
          ++torn;
        }
      });
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        state().stats->write([&](ProxyStats& s) { record(s, t, i); });
        // The request counter is written apart from the stats, so the reader checks only the stats
        // record.
        state().requests_processed->write([](std::uint64_t& n) { ++n; });
      }
    });
  }
  for (auto& w : writers) w.join();
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);

  const ProxyStats whole = state().stats->snapshot();
  // 24 threads by 400 rounds give 9600 bypass requests, and the 12 even threads give 4800 under
  // even. t1 gets 2 output tokens a round, 800 in all. Rounds 0, 4, ... 396 give 100 streams a
  // thread, 2400 in all.
  EXPECT_EQ(whole.remote.bypass_requests, std::uint64_t{kThreads} * kRounds);
  EXPECT_EQ(whole.per_model.at("even").requests, std::uint64_t{kThreads / 2} * kRounds);
  EXPECT_EQ(whole.per_model.at("t1").output_tokens, 2u * kRounds);
  EXPECT_EQ(whole.per_model.at("shared").stream_requests, std::uint64_t{kThreads} * kRounds / 4);
  EXPECT_EQ(state().requests_processed->snapshot(), std::uint64_t{kThreads} * kRounds);

  const std::string threaded = body();
  // A second server fed the same records in the same order on one thread, with the counter set
  // directly, serves as the reference.
  ProxyServer single = *ProxyServer::create(test_config());
  single.state.requests_processed->write([](std::uint64_t& n) { n = std::uint64_t{kThreads} * kRounds; });
  single.state.stats->write([&](ProxyStats& s) {
    for (int t = 0; t < kThreads; ++t) {
      for (int i = 0; i < kRounds; ++i) record(s, t, i);
    }
  });
  // stats_json serialised with to_string must give exactly the handler's body.
  EXPECT_EQ(threaded, platform::json::to_string(stats_json(single.state)));
}

TEST(ModelStatsToJson, WritesTheFiveMembersInKeyOrder) {
  // The total of 70 is input 30 plus output 40, and the name is returned beside the object rather
  // than inside it.
  auto [name, value] = model_stats_to_json("gpt", ModelStats{2, 30, 40, 1});
  EXPECT_EQ(name, "gpt");
  EXPECT_EQ(platform::json::to_string(value),
            "{\"input_tokens\":30,\"output_tokens\":40,\"requests\":2,\"stream_requests\":1,\"total_tokens\":70}");
}

}  // namespace
}  // namespace vellgard::server
