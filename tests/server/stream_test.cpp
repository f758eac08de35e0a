// The event-stream relay's scanning of relayed bytes for usage, fed whole,
// split at every byte and one byte at a time; the usage rule of one event;
// and the probe's host text.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "server/probe.hpp"
#include "server/stream.hpp"
#include "server/usage.hpp"

namespace vellgard::server {
namespace {

// The six stream token counters gathered into one value so a whole relay result is compared at
// once; brace order is LLM input, LLM output, remote input, remote output, then the client model's
// input and output.
struct Counts {
  std::uint64_t llm_in = 0, llm_out = 0, remote_in = 0, remote_out = 0, model_in = 0, model_out = 0;
  bool operator==(const Counts&) const = default;
};

// Reads the counters inside stats.read and returns a copy; the per-model pair stays 0, 0 when
// `model` has no entry.
Counts counts_of(const SharedStats& stats, const std::string& model) {
  return stats.read([&](const ProxyStats& s) {
    Counts c{s.llm.stream_input_tokens, s.llm.stream_output_tokens, s.remote.stream_input_tokens,
             s.remote.stream_output_tokens, 0, 0};
    if (auto it = s.per_model.find(model); it != s.per_model.end()) {
      c.model_in = it->second.input_tokens;
      c.model_out = it->second.output_tokens;
    }
    return c;
  });
}

// Scans `pieces` through a fresh relay; returns what it counted.
Counts relay(const std::vector<std::string>& pieces, bool is_local = false) {
  // A new SharedStats for each call, so every relay starts from zero and no count carries over
  // from an earlier case.
  auto stats = std::make_shared<SharedStats>();
  SseRelayStream stream(platform::net::ClientBody(nullptr), "client-model", stats, is_local,
                        std::chrono::steady_clock::now());
  // Pieces are scanned in order as consecutive chunks of one byte stream, so the relay has to join
  // lines across chunk ends.
  for (const auto& p : pieces) stream.scan(p);
  return counts_of(*stats, "client-model");
}

// A complete usage event with 10 prompt and 4 completion tokens but no line end, so each case
// chooses its own terminator.
const std::string kUsage = R"(data: {"choices":[],"usage":{"prompt_tokens":10,"completion_tokens":4}})";

TEST(SseRelay, CountsEveryUsableEventOnceWhateverTheSplit) {
  struct Case {
    const char* name;
    std::string bytes;
    std::uint64_t in, out;
  };
  // Read together, the cases show the rules: a line counts only once a line feed ends it, and a
  // lone carriage return does not end one; the prefix must be `data: ` with its blank; both counts
  // must be present as non-negative whole numbers; escaped keys are decoded; `[DONE]`, comments
  // and event lines add nothing.
  const std::vector<Case> cases = {
      {"lf", kUsage + "\n", 10, 4},
      {"crlf", kUsage + "\r\n", 10, 4},
      {"two events add up", kUsage + "\n\n" + kUsage + "\n", 20, 8},
      {"prompt only non-zero", "data: {\"usage\":{\"prompt_tokens\":10,\"completion_tokens\":0}}\n", 10, 0},
      {"both zero", "data: {\"usage\":{\"prompt_tokens\":0,\"completion_tokens\":0}}\n", 0, 0},
      {"one count missing", "data: {\"usage\":{\"prompt_tokens\":7}}\n", 0, 0},
      {"fractional count", "data: {\"usage\":{\"prompt_tokens\":7.0,\"completion_tokens\":1}}\n", 0, 0},
      {"negative count", "data: {\"usage\":{\"prompt_tokens\":-7,\"completion_tokens\":1}}\n", 0, 0},
      {"escaped key", "data: {\"\\u0075sage\":{\"prompt_tokens\":3,\"completion_tokens\":1}}\n", 3, 1},
      {"done", "data: [DONE]\n", 0, 0},
      {"no blank after colon", "data:{\"usage\":{\"prompt_tokens\":3,\"completion_tokens\":1}}\n", 0, 0},
      {"not json", "data: {\"usage\":\n", 0, 0},
      {"carriage return alone ends no line", kUsage + "\r", 0, 0},
      {"last line without newline", kUsage, 0, 0},
      {"event and comment lines", ": ping\nevent: x\n" + kUsage + "\n", 10, 4},
  };
  for (const auto& c : cases) {
    // A stream that is not local counts on the remote group and the client model, and the LLM
    // group stays zero; for "two events add up" that is 20 and 8 in both places.
    const Counts want{0, 0, c.in, c.out, c.in, c.out};
    EXPECT_EQ(relay({c.bytes}), want) << c.name << " (whole)";
    // Every cut from 1 to size - 1 leaves both pieces non-empty; an 8-byte case is thus split 7
    // ways.
    for (std::size_t cut = 1; cut < c.bytes.size(); ++cut) {
      EXPECT_EQ(relay({c.bytes.substr(0, cut), c.bytes.substr(cut)}), want) << c.name << " split at " << cut;
    }
    std::vector<std::string> bytes;
    // One string per byte, so every line and every escape crosses chunk boundaries.
    for (char ch : c.bytes) bytes.emplace_back(1, ch);
    EXPECT_EQ(relay(bytes), want) << c.name << " byte by byte";
  }
}

TEST(SseRelay, LocalStreamsCountOnTheLlmGroupAndTheClientsModel) {
  // Only the group changes with is_local: 10 and 4 land on the LLM group instead of the remote
  // one, and the model's entry gets the same.
  EXPECT_EQ(relay({kUsage + "\n"}, true), (Counts{10, 4, 0, 0, 10, 4}));
}

TEST(SseRelay, AnUnfinishedTailOfUpTo65536BytesIsKept) {
  // A usage line padded so that its unfinished part at the end of the first
  // chunk is exactly `tail` bytes; the second chunk completes it.
  const std::string event = kUsage + "\n";
  // The first value sits exactly on the limit, the second one byte past it.
  for (std::size_t tail : {SseRelayStream::kMaxTail, SseRelayStream::kMaxTail + 1}) {
    std::string head = "data: {\"usage\":{\"prompt_tokens\":5,\"completion_tokens\":6},\"pad\":\"";
    // The first chunk holds no line feed, so all of it, exactly `tail` bytes, is the unfinished
    // tail the relay must hold.
    std::string padding(tail - head.size(), 'x');
    Counts got = relay({head + padding, "\"}\n"});
    // A tail at the limit is kept and its event counts once, with 5 and 6; one byte more drops it
    // and nothing counts.
    const std::uint64_t want = tail <= SseRelayStream::kMaxTail ? 1 : 0;
    EXPECT_EQ(got, (Counts{0, 0, 5 * want, 6 * want, 5 * want, 6 * want})) << tail;
  }
  // After a dropped tail, the rest of that line is a line of its own and the
  // next line counts normally.
  EXPECT_EQ(relay({std::string(SseRelayStream::kMaxTail + 1, 'x'), "rest\n" + event}),
            (Counts{0, 0, 10, 4, 10, 4}));
}

// stream_usage reads one event's JSON and returns both counts, or nothing when the event does not
// qualify.
TEST(StreamUsage, NeedsBothCountsAndOneNonZero) {
  EXPECT_EQ(stream_usage(R"({"usage":{"prompt_tokens":1,"completion_tokens":0}})"), (std::pair<std::uint64_t, std::uint64_t>{1, 0}));
  // The largest 64-bit value comes back exactly.
  EXPECT_EQ(stream_usage(R"({"usage":{"prompt_tokens":18446744073709551615,"completion_tokens":2}})"),
            (std::pair<std::uint64_t, std::uint64_t>{18446744073709551615ull, 2}));
  // A count written as a string is refused, as are a null usage and a body without usage.
  EXPECT_FALSE(stream_usage(R"({"usage":{"prompt_tokens":"1","completion_tokens":2}})"));
  EXPECT_FALSE(stream_usage(R"({"usage":null})"));
  EXPECT_FALSE(stream_usage(R"({"choices":[]})"));
  // Text after the JSON value refuses the whole event.
  EXPECT_FALSE(stream_usage(R"({"usage":{"prompt_tokens":1,"completion_tokens":2}} trailing)"));
}

TEST(ProbeHost, StripsSchemesAndThePath) {
  EXPECT_EQ(probe_host("https://api.example.com/v1"), "api.example.com");
  EXPECT_EQ(probe_host("http://127.0.0.1:8000/v1"), "127.0.0.1:8000");
  EXPECT_EQ(probe_host("https://https://http://h/x"), "h");
  EXPECT_EQ(probe_host("http://https://h"), "https:");
  // Upper-case schemes are not matched, so the cut falls inside the scheme.
  EXPECT_EQ(probe_host("HTTPS://h/v1"), "HTTPS:");
  EXPECT_EQ(probe_host("h"), "h");
}

}  // namespace
}  // namespace vellgard::server
