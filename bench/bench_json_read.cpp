// Reading request bodies: a large one (long messages, tools with nested
// parameters) for throughput, a typical small one for latency, and the
// conversation of bench/chat (the bypass path reads and writes it once per
// request). The same requests are also written back, so that the reading
// and writing rates of one body can be compared side by side.
#include <benchmark/benchmark.h>

#include <string>

#include "types/chat.hpp"

namespace {

using vellgard::types::ChatCompletionRequest;

// Returns at least `bytes` bytes by appending whole copies of kChunk, so the result overshoots by
// less than one chunk. The chunk's backslashes are doubled in the source, so the string holds JSON
// escape sequences rather than raw control characters and can sit inside a JSON string literal
// unchanged.
std::string prose(std::size_t bytes) {
  // Mostly ASCII source text and prose, with the escapes and non-ASCII
  // characters a real conversation carries.
  static const std::string kChunk =
      "fn main() {\\n    let path = std::env::args().nth(1).unwrap_or_else(|| \\\"src\\\".into());\\n"
      "    println!(\\\"{}\\\", path);\\n}\\n\\tThe function reads its first argument — or “src” — "
      "and prints it. Überprüfe die Ausgabe: ✓ done.\\n";
  std::string out;
  // Reserving bytes plus one chunk covers the largest possible result, because the loop stops as
  // soon as the size reaches bytes, so the appends never reallocate.
  out.reserve(bytes + kChunk.size());
  while (out.size() < bytes) out += kChunk;
  return out;
}

// Builds the fragment `"tools":[...]` with eight function tools whose schemas nest an array of
// objects; it has no leading comma, so the caller must place it after one.
std::string tools() {
  std::string t = R"("tools":[)";
  for (int i = 0; i < 8; ++i) {
    // A comma goes before every tool but the first, so eight tools get seven separators.
    if (i != 0) t += ',';
    t += R"({"type":"function","function":{"name":"tool_)" + std::to_string(i) +
         R"(","description":"Runs a step of the build and reports what it found","parameters":{"type":"object","properties":{"path":{"type":"string","description":"file or folder"},"depth":{"type":"integer","minimum":0,"maximum":16,"default":2},"filters":{"type":"array","items":{"type":"object","properties":{"glob":{"type":"string"},"exclude":{"type":"boolean"},"weight":{"type":"number","default":0.5}},"required":["glob"]}}},"required":["path"]}}})";
  }
  return t + "]";
}

// A system message followed by four turns of about 250 KiB each; 250 * 1024 is 256000 bytes, so
// the four contents alone pass one million bytes before the tools are added.
std::string large_body() {
  std::string b = R"({"model":"gpt-4o","messages":[{"role":"system","content":"You are a careful coding assistant."})";
  for (int i = 0; i < 4; ++i) {
    b += R"(,{"role":")";
    // Even indices are user turns, giving user, assistant, user, assistant.
    b += i % 2 == 0 ? "user" : "assistant";
    b += R"(","content":")" + prose(250 * 1024) + R"("})";
  }
  // The trailing comma after "stream":false is what lets tools(), which starts without one, follow
  // directly.
  b += R"(],"temperature":0.2,"max_tokens":4096,"stream":false,)" + tools() + "}";
  return b;
}

// Mixes the shapes a typical client sends: an assistant turn with tool_calls and empty content, a
// tool reply, a content array with text and image parts, stream_options, tool_choice, stop, and
// extra keys such as user and metadata.
std::string small_body() {
  return R"({"model":"qwen2.5-coder:7b","messages":[{"role":"system","content":"You are a coding assistant. Answer briefly and show commands when they help."},)"
         R"({"role":"user","content":"How do I list the ten largest files under src/ recursively?"},)"
         R"({"role":"assistant","content":"","tool_calls":[{"id":"call_7f3a","type":"function","function":{"name":"run_shell","arguments":"{\"cmd\":\"find src -type f -printf '%s %p\\n' | sort -rn | head -n 10\"}"}}]},)"
         R"({"role":"tool","tool_call_id":"call_7f3a","content":"48211 src/server/chat.cpp\n30544 src/platform/net/http1.cpp\n27102 src/platform/net/http2.cpp\n19876 src/config/yaml_read.cpp\n15320 src/pipeline/compress.cpp\n12007 src/intent/keywords.cpp\n9921 src/types/read.cpp\n8450 src/main/main.cpp\n7311 src/llm/client.cpp\n5022 src/error/app_error.cpp"},)"
         R"({"role":"assistant","content":"The largest file is src/server/chat.cpp at about 47 KiB. The list holds only regular files because of -type f."},)"
         R"({"role":"assistant","content":"Use du with sort:\n\n    du -ah src | sort -rh | head -n 10\n\nThis lists files and folders by size."},)"
         R"({"role":"user","content":[{"type":"text","text":"And only files, not folders? Here is my tree:"},{"type":"image_url","image_url":{"url":"https://example.com/tree.png","detail":"low"}}]}],)"
         R"("temperature":0.7,"top_p":0.95,"max_tokens":512,"stream":true,"stream_options":{"include_usage":true},)"
         R"("tools":[{"type":"function","function":{"name":"run_shell","description":"Run a shell command in the workspace","parameters":{"type":"object","properties":{"cmd":{"type":"string","description":"the command line"},"timeout":{"type":"integer","default":30,"minimum":1}},"required":["cmd"]}}},)"
         R"({"type":"function","function":{"name":"read_file","description":"Read a file of the workspace","parameters":{"type":"object","properties":{"path":{"type":"string"},"offset":{"type":"integer"},"limit":{"type":"integer"}},"required":["path"]}}}],)"
         R"("tool_choice":"auto","stop":["\n\n\n"],"user":"u-123","metadata":{"session":"abc","tags":["a","b"]}})";
}

// bench/chat's body: a system message, two user turns and an assistant
// turn, with the sampling fields and an unknown key, as an SDK sends them.
std::string conversation_body() {
  return R"({"messages":[{"role":"system","content":"You are a coding assistant working inside the user's repository. Answer briefly, show complete code blocks, keep the project's formatting and naming, and prefer the helpers the project already has over new dependencies."},)"
         R"({"role":"user","content":"The list reader in src/config/reader.cpp accepts a comma right before the closing bracket, so [1, 2,] reads as two items. Where does that happen, and what would it take to refuse it with the position of the comma?"},)"
         R"({"role":"assistant","content":"It happens in read_sequence(): the loop reads an item, then takes a comma or the closing bracket, and after a comma it goes straight back to reading an item, where the bracket simply ends the list. Remembering where the last comma was and refusing a bracket that comes right after it gives the position you want; the message can follow the other syntax texts of that file."},)"
         R"({"role":"user","content":"Yes, make that change in read_sequence() with a case for it in the reader's table of cases, then run the unit tests of the config module and tell me what they print."}],)"
         R"("model":"gpt-x","max_tokens":1024,"temperature":0.2,"top_p":0.95,"user":"user-7f3a9c2e"})";
}

// The body is read once, untimed, first; if that fails the benchmark is skipped with an error
// instead of timing a failing read. Each timed iteration reads the whole body into a fresh
// request, and the rate is given in input bytes.
void run(benchmark::State& state, const std::string& body) {
  if (!ChatCompletionRequest::deserialize(body)) {
    state.SkipWithError("body did not read");
    return;
  }
  for (auto _ : state) {
    auto r = ChatCompletionRequest::deserialize(body);
    benchmark::DoNotOptimize(r);
  }
  // Both factors are widened to 64 bits before the product; for example 500 iterations over a
  // 1,050,000-byte body report 525,000,000 bytes processed.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(body.size()));
  // The body_bytes counter shows which size the rate refers to.
  state.counters["body_bytes"] = static_cast<double>(body.size());
}

void BM_ReadLargeRequest(benchmark::State& state) {
  // Built once per process on the first call, so assembling the megabyte body stays out of every
  // run and repetition.
  static const std::string body = large_body();
  run(state, body);
}
BENCHMARK(BM_ReadLargeRequest);

void BM_ReadTypicalRequest(benchmark::State& state) {
  static const std::string body = small_body();
  run(state, body);
}
BENCHMARK(BM_ReadTypicalRequest);

void BM_ReadConversation(benchmark::State& state) {
  static const std::string body = conversation_body();
  run(state, body);
}
BENCHMARK(BM_ReadConversation);

// Writes the request read from `body`; the rate counts the bytes written.
void write_back(benchmark::State& state, const std::string& body) {
  // The request is read once, outside the timing loop, so only serialization is measured.
  const auto req = ChatCompletionRequest::deserialize(body);
  if (!req) {
    state.SkipWithError("body did not read");
    return;
  }
  // One untimed serialization gives the written size, which the rate uses instead of the input
  // size because the output need not match the input byte for byte.
  std::string probe;
  req->serialize(probe);
  for (auto _ : state) {
    // A fresh string per iteration keeps the allocation and growth of the output buffer inside the
    // measured cost.
    std::string out;
    req->serialize(out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(probe.size()));
  state.counters["body_bytes"] = static_cast<double>(probe.size());
}

void BM_WriteLargeRequest(benchmark::State& state) {
  // Uses the same builder as the read benchmark, so the reading and writing rates of one body can
  // be compared.
  static const std::string body = large_body();
  write_back(state, body);
}
BENCHMARK(BM_WriteLargeRequest);

void BM_WriteTypicalRequest(benchmark::State& state) {
  static const std::string body = small_body();
  write_back(state, body);
}
BENCHMARK(BM_WriteTypicalRequest);

void BM_WriteConversation(benchmark::State& state) {
  static const std::string body = conversation_body();
  write_back(state, body);
}
BENCHMARK(BM_WriteConversation);

}  // namespace

BENCHMARK_MAIN();
