// Writing chat-completion requests: a 2 KB request and a 1 MiB request.
#include <benchmark/benchmark.h>

#include <string>

#include "platform/json/value.hpp"
#include "types/chat.hpp"

namespace {

using namespace vellgard::types;
namespace json = vellgard::platform::json;

// A conversation of `turns` exchanges whose texts are source-like: mostly
// ASCII, with line feeds, quotes, backslashes and some non-ASCII text.
ChatCompletionRequest make_request(std::size_t target_bytes) {
  ChatCompletionRequest r;
  r.model = "gpt-4o";
  r.temperature = 0.7f;
  r.max_tokens = 4096;
  r.stream = false;
  json::Object props;
  json::Object path;
  path.set("type", json::Value("string"));
  path.set("description", json::Value("Path of the file to read, relative to the workspace"));
  props.set("path", json::Value(std::move(path)));
  json::Object params;
  params.set("type", json::Value("object"));
  params.set("properties", json::Value(std::move(props)));
  params.set("required", json::Value(json::Array{json::Value("path")}));
  r.tools = std::vector<Tool>{{"function", {"read_file", "Read a file", json::Value(std::move(params))}}};
  // Holds real line feeds, a tab, quotes, backslashes and non-ASCII bytes, so every message makes
  // the writer escape characters.
  const std::string chunk =
      "fn main() {\n    println!(\"Hello, \\\"world\\\"\");\n    let path = \"C:\\\\src\\\\main.rs\";\n}\n"
      "// R\xc3\xa9sum\xc3\xa9 of the change: r\xc3\xa9" "duce allocations in the hot path.\n\tDone.\n";
  ChatMessage sys;
  sys.role = Role::System;
  sys.content.value = std::string("You are a careful coding assistant.");
  r.messages.push_back(sys);
  std::string out;
  // Each round serializes the whole request to learn its current size and stops once that reaches
  // target_bytes, so the result is at least the target and exceeds it by at most the last message
  // added.
  while (true) {
    out.clear();
    r.serialize(out);
    if (out.size() >= target_bytes) break;
    ChatMessage m;
    // With the system message at index 0, the first added message sees size 1 (odd) and is a user
    // turn; after that they alternate.
    m.role = r.messages.size() % 2 ? Role::User : Role::Assistant;
    std::string text;
    while (text.size() < 1024 && text.size() + out.size() < target_bytes) text += chunk;
    m.content.value = std::move(text);
    r.messages.push_back(std::move(m));
  }
  return r;
}

void write_request(benchmark::State& state, std::size_t size) {
  const ChatCompletionRequest r = make_request(size);
  std::string out;
  r.serialize(out);
  const std::size_t bytes = out.size();
  for (auto _ : state) {
    std::string body;
    r.serialize(body);
    benchmark::DoNotOptimize(body.data());
  }
  // The rate counts the size measured once before the loop; for example 2,000 iterations of a
  // 2,100-byte body give 4,200,000 bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["body_bytes"] = static_cast<double>(bytes);
}

void BM_WriteRequest2K(benchmark::State& state) { write_request(state, 2 * 1024); }
void BM_WriteRequest1M(benchmark::State& state) { write_request(state, 1024 * 1024); }
BENCHMARK(BM_WriteRequest2K);
BENCHMARK(BM_WriteRequest1M);

}  // namespace

BENCHMARK_MAIN();
