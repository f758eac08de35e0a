// Streamed chat completions end to end: the proxy on 127.0.0.1 between a
// real client and fake services, over HTTP/1.1 and HTTP/2. What the
// services receive, the bytes and the framing the client gets, the log
// lines and the /stats counters are all read from the outside.
#include <curl/curl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <optional>
#include <regex>

#include "integration/support/proxy_fixture.hpp"
#include "integration/support/stream_support.hpp"
#include "integration/support/support.hpp"

namespace vellgard::testing {
namespace {

// The local model server's endpoint path: used as configured, nothing appended.
constexpr const char* kLlmPath = "/llm/generate";

std::string stream_request(std::string_view model, std::string_view text) {
  return fmt::format(R"({{"model":"{}","messages":[{{"role":"user","content":"{}"}}],"stream":true}})", model, text);
}

// The request as the proxy writes it on, with the stream options it adds.
std::string with_usage_option(std::string body) {
  // Inserts just before the last character, which must be the object's closing brace, so the
  // option becomes the last member: `..."stream":true}` turns into
  // `..."stream":true,"stream_options":{"include_usage":true}}`. This is the exact byte form the
  // services are expected to receive.
  body.insert(body.size() - 1, R"(,"stream_options":{"include_usage":true})");
  return body;
}

// Builds one complete event, ended by the blank line that closes it. For example, usage_event(7,
// 3) gives `data: {"choices":[],"usage":{"prompt_tokens":7,"completion_tokens":3}}` followed by
// two newlines. The doubled braces are fmt escapes for literal braces.
std::string usage_event(std::uint64_t prompt, std::uint64_t completion) {
  return fmt::format("data: {{\"choices\":[],\"usage\":{{\"prompt_tokens\":{},\"completion_tokens\":{}}}}}\n\n", prompt,
                     completion);
}

// Concatenates the chunk payloads in order and ignores their delays. The result is the exact body
// a client should receive from a proxy that relays bytes unchanged.
std::string joined(const std::vector<Reply::Chunk>& chunks) {
  std::string out;
  for (const auto& c : chunks) out += c.data;
  return out;
}

std::string escaped(std::string_view text) {
  return std::regex_replace(std::string(text), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

// Each TEST_P below runs once per Proto value from the instantiation at the end. kLlmPath is
// handed to ProxyFixture as the local model's path.
class Streaming : public ProxyFixture {
 protected:
  Streaming() : ProxyFixture(kLlmPath) {}

  // Missing paths read as 0, so cases can compare counters that a /stats reply might not contain
  // at all.
  std::uint64_t counter(const StatsReply& s, std::string_view path) { return s.get(path).value_or(0); }
};

// ------------------------------------------------------------ the relay

TEST_P(Streaming, EventsReachTheClientAsTheyArriveAndUnchanged) {
  // Each piece leaves the service only once the client holds every byte
  // before it: a proxy that kept bytes back (for the end of the stream, or
  // for the end of a line it scans) would never get the next one. The
  // usage event is cut in two and ends in CR LF.
  const std::vector<std::string> pieces = {
      "data: {\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}\n\n",
      "data: {\"choices\":[{\"delta\":{\"content\":\"lo\"}}],",
      "\"usage\":{\"prompt_tokens\":9,\"completion_tokens\":2}}\r\n\r\n",
      ": keep-alive\n\ndata: [DONE]\n\n",
  };
  // The service starts with one piece allowed and sends more only as allow raises the count. Its
  // content-type charset, cache-control and x-request-id are there to show below that the proxy
  // replaces or drops them.
  PacedUpstream upstream(pieces.size(), [&](std::size_t i) { return pieces[i]; }, 1,
                         {{"content-type", "text/event-stream; charset=utf-8"},
                          {"cache-control", "max-age=60"},
                          {"x-request-id", "up-7"}});
  config::Config c = config();
  // The proxy appends "/chat/completions" to upstream_url; the routes test checks the resulting
  // target.
  c.server.upstream_url = upstream.url() + "/v1";
  start(c);

  // LiveRequest keeps the exchange open so the body can be watched while it streams, instead of
  // only after it ends.
  LiveRequest request(GetParam(), chat_spec(stream_request("gpt-x", "hi")));
  std::string seen;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    seen += pieces[i];
    ASSERT_TRUE(request.wait_for_body(seen)) << "piece " << i << " did not reach the client on its own";
    // With i = 0, allow(2) releases piece 1 only after piece 0 is at the client. A proxy that held
    // bytes back would make wait_for_body fail instead of hanging.
    upstream.allow(i + 2);
  }
  const HttpResult r = request.finish();
  ASSERT_EQ(r.curl_code, 0) << r.error;
  EXPECT_EQ(r.status, 200);
  // The body still holds the CR LF endings and the keep-alive comment line, so the proxy neither
  // rewrites line ends nor filters comments.
  EXPECT_EQ(r.body, seen);
  // A count of 1 for each header shows the proxy's value replaced the service's rather than being
  // added next to it.
  EXPECT_EQ(r.header_count("content-type"), 1u);
  EXPECT_EQ(r.header("content-type"), "text/event-stream");
  EXPECT_EQ(r.header_count("cache-control"), 1u);
  EXPECT_EQ(r.header("cache-control"), "no-cache");
  EXPECT_EQ(r.header("x-accel-buffering"), "no");
  EXPECT_FALSE(r.header("x-request-id").has_value());

  const auto lines = log_.lines_with("Stream complete");
  ASSERT_EQ(lines.size(), 1u) << log_.text();
  // The bytes field must equal everything relayed, and elapsed is printed with exactly one
  // decimal.
  EXPECT_TRUE(std::regex_search(
      lines[0], std::regex(fmt::format(" INFO vellgard::server: Stream complete \\(model=gpt-x elapsed=[0-9]+\\.[0-9]s "
                                       "bytes={}\\)$",
                                       seen.size()))))
      << lines[0];
  const StatsReply s = stats();
  // The 9 and 2 come from a usage object split across pieces 1 and 2. So the proxy joins a line
  // before parsing it, while still passing each piece on at once.
  EXPECT_EQ(s.get("remote.stream_input_tokens"), 9u);
  EXPECT_EQ(s.get("remote.stream_output_tokens"), 2u);
  EXPECT_EQ(s.get("per_model.gpt-x.input_tokens"), 9u);
  EXPECT_EQ(s.get("per_model.gpt-x.output_tokens"), 2u);
}

TEST_P(Streaming, UsageEventsAreCountedAsTheyEndWhateverTheChunks) {
  struct Case {
    const char* name;
    std::vector<Reply::Chunk> chunks;
    std::uint64_t input, output;
  };
  // Dropping the final two newlines leaves an event that never ends, so its 3 and 3 must not be
  // counted.
  std::string unfinished = usage_event(3, 3);
  // unfinished is now the usage event without its closing blank line.
  unfinished.resize(unfinished.size() - 2);
  // The pauses let each chunk reach the proxy on its own.
  const std::vector<Case> cases = {
      {"split inside the JSON, CR and LF in different chunks",
       {{0ms, "data: {\"usage\":{\"prompt_tokens\":10,"},
        {30ms, "\"completion_tokens\":4}}\r"},
        {30ms, "\n\ndata: [DONE]\n\n"}},
       10,
       4},
      {"prompt count only non-zero", {{0ms, usage_event(10, 0)}}, 10, 0},
      {"both counts zero", {{0ms, usage_event(0, 0)}}, 0, 0},
      {"one count missing", {{0ms, "data: {\"usage\":{\"prompt_tokens\":7}}\n\n"}}, 0, 0},
      {"several usage events add up", {{0ms, usage_event(5, 1)}, {30ms, usage_event(6, 2)}}, 11, 3},
      {"a last line without its newline is not read", {{0ms, "data: {}\n\n"}, {30ms, unfinished}}, 0, 0},
  };
  // In the expected totals, an event lacking either count adds nothing, and separate events sum: 5
  // + 6 = 11 input and 1 + 2 = 3 output.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case restarts the proxy, since the expected counts are per case rather than running
    // totals; the first two cases each expect 10.
    start(config());
    remote_.enqueue(Reply::event_stream(c.chunks));
    const HttpResult r = chat(stream_request("gpt-x", "hi"));
    ASSERT_EQ(r.curl_code, 0) << r.error;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, joined(c.chunks));
    const StatsReply s = stats();
    EXPECT_EQ(counter(s, "remote.stream_input_tokens"), c.input);
    EXPECT_EQ(counter(s, "remote.stream_output_tokens"), c.output);
    EXPECT_EQ(counter(s, "per_model.gpt-x.input_tokens"), c.input);
    EXPECT_EQ(counter(s, "per_model.gpt-x.output_tokens"), c.output);
    // Every case here goes to the remote service, so the llm group's token counters stay at 0.
    EXPECT_EQ(counter(s, "llm.stream_input_tokens") + counter(s, "llm.stream_output_tokens"), 0u);
  }
}

// ----------------------------------------------------------------- routes

TEST_P(Streaming, ServiceReceivesTheRequestOnItsRoute) {
  // 30,000 bytes is enough for a message to exceed the local model's budget, as the "too long"
  // case's log line shows.
  const std::string big(30'000, 'x');
  const std::string old_and_new =
      fmt::format(R"([{{"role":"user","content":"{}"}},{{"role":"user","content":"please run ls"}}])", big);
  // Naming the local model directly sends every message, big one included, and keeps extra fields
  // such as temperature.
  const std::string local_by_name =
      fmt::format(R"({{"model":"local-model","messages":{},"temperature":0.5,"stream":true}})", old_and_new);
  const std::string fast = fmt::format(R"({{"model":"gpt-x","messages":{},"stream":true}})", old_and_new);
  // Fast routing keeps only the last message that fits ("messages 1/2") and rewrites the model to
  // local-model.
  const std::string fast_forwarded = with_usage_option(
      R"({"model":"local-model","messages":[{"role":"user","content":"please run ls"}],"stream":true})");
  const std::string too_long = stream_request("gpt-x", "run " + big);
  // A client that already set stream_options has its body forwarded byte for byte, with no
  // include_usage added.
  const std::string no_usage_wanted =
      R"({"model":"gpt-x","messages":[{"role":"user","content":"hi"}],"stream":true,"stream_options":{"include_usage":false}})";
  const std::string fast_line = "Fast routing: intent=SHELL conf=0.80 → local LLM, messages 1/2";
  const HeaderList auth = {{"authorization", "Bearer sk-1"}};
  HeaderList auth_and_bypass = auth;
  // The bypass header is sent with a fast-routable stream; it must change neither the route nor
  // the forwarded body.
  auth_and_bypass.emplace_back("x-vellgard-bypass", "true");

  struct Case {
    const char* name;
    std::string sent;
    HeaderList headers;
    bool to_local;
    std::string forwarded;
    std::string line;         // a fast-routing line, or empty for none
    std::string start_entry;  // the model entry whose stream_requests rises
  };
  const std::vector<Case> cases = {
      {"remote, usage asked for", stream_request("gpt-x", "hi"), auth, false,
       with_usage_option(stream_request("gpt-x", "hi")), "", "gpt-x"},
      {"remote, usage declined", no_usage_wanted, auth, false, no_usage_wanted, "", "gpt-x"},
      {"the local model by name, untrimmed", local_by_name, auth, true, with_usage_option(local_by_name), "",
       "local-model"},
      {"fast-routed to the local model", fast, auth, true, fast_forwarded, fast_line, "local-model"},
      {"bypass header on a stream changes nothing", fast, auth_and_bypass, true, fast_forwarded, fast_line,
       "local-model"},
      {"too long for the local model", too_long, auth, false, with_usage_option(too_long),
       "Fast routing: intent=SHELL conf=0.80 — all 1 messages exceed local budget, falling back to remote", "gpt-x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start(config());
    // A capture per case keeps earlier cases' routing and request lines out of this case's counts.
    LogCapture log;
    FakeUpstream& service = c.to_local ? llm_ : remote_;
    // The fakes keep requests across cases, so each one is checked as growth from these counts.
    const std::size_t remote_before = remote_.requests().size();
    const std::size_t llm_before = llm_.requests().size();
    // Usage 7/3 in the middle event gives the token counters a known value on whichever route is
    // taken.
    const std::vector<Reply::Chunk> chunks = {
        {0ms, "data: {\"choices\":[]}\n\n"}, {0ms, usage_event(7, 3)}, {0ms, "data: [DONE]\n\n"}};
    service.enqueue(Reply::event_stream(chunks));

    const HttpResult r = chat(c.sent, c.headers);
    ASSERT_EQ(r.curl_code, 0) << r.error;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, joined(chunks));

    // Exactly one request reaches the chosen service and none reaches the other.
    ASSERT_EQ(remote_.requests().size(), remote_before + (c.to_local ? 0 : 1));
    ASSERT_EQ(llm_.requests().size(), llm_before + (c.to_local ? 1 : 0));
    const RecordedRequest received = service.requests().back();
    EXPECT_EQ(received.method, "POST");
    // The local model gets kLlmPath as configured; the remote one gets "/v1" plus
    // "/chat/completions".
    EXPECT_EQ(received.target, c.to_local ? kLlmPath : "/v1/chat/completions");
    EXPECT_EQ(received.header("content-type"), "application/json");
    // The client's authorization goes only to the remote service; the local model receives none.
    EXPECT_EQ(received.header("authorization"), c.to_local ? std::nullopt : std::optional<std::string>("Bearer sk-1"));
    EXPECT_FALSE(received.header("x-vellgard-bypass").has_value());
    EXPECT_EQ(received.body, c.forwarded);

    const auto lines = log.lines_with("Fast routing");
    if (c.line.empty()) {
      EXPECT_TRUE(lines.empty()) << log.text();
    } else {
      ASSERT_EQ(lines.size(), 1u) << log.text();
      EXPECT_NE(lines[0].find(" INFO vellgard::server: " + c.line), std::string::npos) << lines[0];
    }
    // The fast-routed cases send gpt-x but reach local-model, so the client's model comes from the
    // sent body, not from the route.
    const std::string client_model = c.sent.find("\"model\":\"gpt-x\"") != std::string::npos ? "gpt-x" : "local-model";
    const auto request_lines = log.lines_with("Chat completion request: model=" + client_model + ", messages=");
    ASSERT_EQ(request_lines.size(), 1u) << log.text();
    // Only the bypass case has two headers, so bypass=true is expected there alone.
    EXPECT_TRUE(request_lines[0].ends_with(fmt::format("stream=true, bypass={}", c.headers.size() > 1)))
        << request_lines[0];

    // The start counts on the route's group and on the entry of the name
    // sent on; the tokens on the route's group and on the client's model.
    const StatsReply s = stats();
    const std::string group = c.to_local ? "llm" : "remote";
    const std::string other = c.to_local ? "remote" : "llm";
    EXPECT_EQ(counter(s, group + ".stream_requests"), 1u);
    EXPECT_EQ(counter(s, other + ".stream_requests"), 0u);
    EXPECT_EQ(counter(s, "per_model." + c.start_entry + ".stream_requests"), 1u);
    EXPECT_EQ(counter(s, group + ".stream_input_tokens"), 7u);
    EXPECT_EQ(counter(s, group + ".stream_output_tokens"), 3u);
    EXPECT_EQ(counter(s, other + ".stream_input_tokens") + counter(s, other + ".stream_output_tokens"), 0u);
    EXPECT_EQ(counter(s, "per_model." + client_model + ".input_tokens"), 7u);
    EXPECT_EQ(counter(s, "per_model." + client_model + ".output_tokens"), 3u);
    // For the fast cases the start is counted on local-model and the tokens on gpt-x. This checks
    // that neither entry picks up the other's counter: per_model.local-model.input_tokens stays 0
    // and per_model.gpt-x.stream_requests stays 0.
    if (client_model != c.start_entry) {
      EXPECT_EQ(counter(s, "per_model." + c.start_entry + ".input_tokens"), 0u);
      EXPECT_EQ(counter(s, "per_model." + client_model + ".stream_requests"), 0u);
    }
    // A bypass header on a stream does not raise the remote bypass counter.
    EXPECT_EQ(counter(s, "remote.bypass_requests"), 0u);
  }
}

// --------------------------------------------------------------- failures

TEST_P(Streaming, ErrorStatusesAreRelayedAsStreamsAndLogged) {
  Reply unavailable;
  unavailable.status = 503;
  unavailable.headers = {{"content-type", "text/plain"}};
  // A plain-text body shows the content-type is replaced even when the service's reply is not
  // JSON.
  unavailable.body = "the model is loading";
  struct Case {
    const char* name;
    Reply reply;
    bool to_local;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"429 with a JSON body", Reply::json(429, R"({"error":{"message":"slow down","type":"rate_limit"}})"), false,
       "Stream upstream returned non-2xx: 429 Too Many Requests (model=gpt-x local=false)"},
      {"503 from the local model", unavailable, true,
       "Stream upstream returned non-2xx: 503 Service Unavailable (model=local-model local=true)"},
      {"a code without a reason phrase", Reply::json(599, "{}"), false,
       "Stream upstream returned non-2xx: 599 <unknown status code> (model=gpt-x local=false)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The capture opens before the request, so exactly one non-2xx line per case is expected.
    LogCapture log;
    (c.to_local ? llm_ : remote_).enqueue(c.reply);
    const HttpResult r = chat(stream_request(c.to_local ? kLocalModel : "gpt-x", "hi"));
    ASSERT_EQ(r.curl_code, 0) << r.error;
    // Status and body pass through unchanged, while content-type is always text/event-stream,
    // whatever the service sent.
    EXPECT_EQ(r.status, c.reply.status);
    EXPECT_EQ(r.header("content-type"), "text/event-stream");
    EXPECT_EQ(r.body, c.reply.body);
    const auto lines = log.lines_with("non-2xx");
    ASSERT_EQ(lines.size(), 1u) << log.text();
    // 599 has no standard reason phrase, so the log line shows "<unknown status code>" in its
    // place.
    EXPECT_TRUE(lines[0].ends_with(" ERROR vellgard::server: " + c.line)) << lines[0];
  }
}

TEST_P(Streaming, ConnectFailuresAnswer502AndOnlyTheRemoteOneStartsAProbe) {
  // Both configured endpoints point at this port, which refuses connections, so each call fails at
  // connect time.
  PortHolder closed(PortHolder::Mode::Refusing);
  const std::string nowhere = fmt::format("http://127.0.0.1:{}", closed.port());
  const std::string local_url = nowhere + kLlmPath;
  const std::string remote_url = nowhere + "/v1/chat/completions";
  config::Config c = config();
  c.llm.endpoint = local_url;
  c.server.upstream_url = nowhere + "/v1";
  start(c);
  // The 502 message names the full URL the proxy tried, so each route's target can be told apart.
  auto expect_502 = [](const HttpResult& r, const std::string& url) {
    expect_upstream_error(r, "Failed to call upstream: error sending request for url (" + url + ")");
  };

  // The local failure comes first: a probe it started wrongly would name
  // the same address as the remote one's, and end before it.
  expect_502(chat(stream_request(kLocalModel, "hi")), local_url);
  const auto local_lines = log_.lines_with("Local LLM stream failed");
  ASSERT_EQ(local_lines.size(), 1u) << log_.text();
  // connect=true and timeout=false classify the error; after the URL, " → " leads to the chained
  // causes.
  EXPECT_TRUE(std::regex_search(local_lines[0],
                                std::regex(" ERROR vellgard::server: Local LLM stream failed \\(model=local-model "
                                           "elapsed=[0-9]+\\.[0-9]s connect=true timeout=false\\): error sending "
                                           "request for url \\(" +
                                           escaped(local_url) + "\\) → .+$")))
      << local_lines[0];

  // Two messages of 5 bytes of text each: "hello", and "ab" and "cd"
  // joined by a newline around an image.
  const std::string remote_request =
      R"({"model":"gpt-x","messages":[{"role":"user","content":"hello"},{"role":"user","content":[)"
      R"({"type":"text","text":"ab"},{"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA"}},)"
      R"({"type":"text","text":"cd"}]}],"stream":true})";
  // body_bytes counts only text: 5 for "hello" plus 5 for "ab", the newline and "cd" gives 10, and
  // the image part adds nothing.
  expect_502(chat(remote_request), remote_url);
  const auto remote_lines = log_.lines_with("Stream connect failed");
  ASSERT_EQ(remote_lines.size(), 1u) << log_.text();
  // The remote line adds body/decode flags and a " | debug: " part that names the URL again.
  EXPECT_TRUE(std::regex_search(
      remote_lines[0],
      std::regex(" ERROR vellgard::server: Stream connect failed \\(model=gpt-x elapsed=[0-9]+\\.[0-9]s "
                 "body_bytes=~10 connect=true timeout=false body=false decode=false\\): error sending request for url "
                 "\\(" +
                 escaped(remote_url) + "\\) → .+ \\| debug: .*" + escaped(remote_url) + ".*$")))
      << remote_lines[0];
  // The remote failure must not write a second local failure line.
  EXPECT_EQ(log_.lines_with("Local LLM stream failed").size(), 1u) << log_.text();

  // The probe address keeps the port of upstream-url, so its host part
  // does not resolve.
  const std::string probe = fmt::format("TCP probe 127.0.0.1:{}:443 → ", closed.port());
  // The probe line can come after the 502 reply, so it is waited for rather than read at once.
  auto probes = wait_for_lines(log_, "TCP probe");
  ASSERT_EQ(probes.size(), 1u) << log_.text();
  EXPECT_TRUE(
      std::regex_search(probes[0], std::regex(" ERROR vellgard::server: " + escaped(probe) + "unreachable: .+$")))
      << probes[0];
  // A second probe line would come within moments of the first.
  EXPECT_EQ(wait_for_lines(log_, "TCP probe", 2, 500ms).size(), 1u) << log_.text();

  // A failed connect still counts as a started stream on both the group and the model entry.
  const StatsReply s = stats();
  EXPECT_EQ(s.get("llm.stream_requests"), 1u);
  EXPECT_EQ(s.get("per_model.local-model.stream_requests"), 1u);
  EXPECT_EQ(s.get("remote.stream_requests"), 1u);
  EXPECT_EQ(s.get("per_model.gpt-x.stream_requests"), 1u);
}

TEST_P(Streaming, ServiceCuttingTheStreamIsLoggedCountedAndTruncatesTheReply) {
  // n carries over the loop because the proxy is not restarted. The local cut also lands on
  // remote.stream_mid_errors, so the expected values are 1 and then 2.
  std::uint64_t n = 0;
  for (const bool to_local : {false, true}) {
    SCOPED_TRACE(to_local ? "local stream" : "remote stream");
    const std::string model(to_local ? kLocalModel : "gpt-x");
    const std::vector<Reply::Chunk> chunks = {{0ms, "data: {\"choices\":[]}\n\n"},
                                              {20ms, "data: {\"choices\":[{\"delta\":"}};
    Reply reply = Reply::event_stream(chunks);
    reply.ending = Reply::Ending::Cut;
    (to_local ? llm_ : remote_).enqueue(reply);
    LogCapture log;

    // HTTP/1.1: the connection closes without the last chunk; HTTP/2: the
    // stream is reset after the bytes that were relayed. The HTTP/2 frames
    // are read bare: libcurl 7.88 drops DATA that arrives in the same read
    // as the reset, so the client would seem to lose the last bytes.
    if (GetParam() == Proto::Http1) {
      const HttpResult r = chat(stream_request(model, "hi"));
      // The HTTP/1.1 transfer ends without its chunked terminator, which libcurl reports as
      // CURLE_PARTIAL_FILE, yet the status and relayed bytes are kept.
      EXPECT_EQ(r.curl_code, CURLE_PARTIAL_FILE) << r.error;
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, joined(chunks));
    } else {
      BareHttp2Client client(server().port());
      client.send_request("POST", kChatPath, {{"content-type", "application/json"}}, stream_request(model, "hi"));
      // Opening the flow-control window lets the relayed DATA through before the reset.
      client.open_window();
      ASSERT_TRUE(client.run_until_closed(5s));
      EXPECT_EQ(client.status, 200);
      EXPECT_EQ(client.body, joined(chunks));
      EXPECT_FALSE(client.ended);
      // The stream never gets END_STREAM; it ends in RST_STREAM with INTERNAL_ERROR instead.
      EXPECT_EQ(client.reset, std::optional<std::uint32_t>(NGHTTP2_INTERNAL_ERROR));
    }
    const auto lines = log.lines_with("Stream mid-response disconnect");
    ASSERT_EQ(lines.size(), 1u) << log.text();
    EXPECT_TRUE(std::regex_search(
        lines[0], std::regex(fmt::format(" ERROR vellgard::server: Stream mid-response disconnect \\(model={} "
                                         "elapsed=[0-9]+\\.[0-9]s bytes={} connect=false timeout=false\\): error "
                                         "decoding response body → request or response body error → .+$",
                                         model, joined(chunks).size()))))
        << lines[0];
    // A cut stream writes no completion line, so clients and logs never see it as finished.
    EXPECT_TRUE(log.lines_with("Stream complete").empty()) << log.text();
    EXPECT_EQ(stats().get("remote.stream_mid_errors"), ++n);
  }
}

TEST_P(Streaming, TotalTimeLimitCutsALongStream) {
  config::Config c = config();
  // The limit covers the whole exchange, not the wait between chunks: the first chunk comes at
  // once and the second is due 30 s later.
  c.server.upstream_timeout_secs = 1;
  start(c);
  const std::string first = "data: {\"choices\":[]}\n\n";
  remote_.enqueue(Reply::event_stream({{0ms, first}, {30s, "data: [DONE]\n\n"}}));

  const HttpResult r = chat(stream_request("gpt-x", "hi"));
  // The 200 status and the first chunk have already gone out, so the limit shows up as a transfer
  // error and not as an error status.
  EXPECT_NE(r.curl_code, 0);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, first);
  const auto lines = log_.lines_with("Stream mid-response disconnect");
  ASSERT_EQ(lines.size(), 1u) << log_.text();
  EXPECT_TRUE(std::regex_search(
      lines[0], std::regex(fmt::format(" ERROR vellgard::server: Stream mid-response disconnect \\(model=gpt-x "
                                       "elapsed=[0-9]+\\.[0-9]s bytes={} connect=false timeout=true\\): "
                                       "error decoding response body → request or response body error → operation "
                                       "timed out$",
                                       first.size()))))
      << lines[0];
  EXPECT_EQ(stats().get("remote.stream_mid_errors"), 1u);
}

// ------------------------------------------------------- a client's pace

TEST_P(Streaming, ClientLeavingMidStreamClosesTheServiceConnectionAndIsNotLogged) {
  const std::string first = "data: {\"choices\":[]}\n\n";
  remote_.enqueue(Reply::event_stream({{0ms, first}, {30s, "data: [DONE]\n\n"}}));
  // The proxy is brought up before the baseline is read, so the count taken next reflects the
  // state just before this request.
  server();
  // Only closes after this baseline count, so the one expected is the close caused by the client
  // leaving.
  const std::size_t closes = remote_.peer_closes();

  LiveRequest request(GetParam(), chat_spec(stream_request("gpt-x", "hi")));
  ASSERT_TRUE(request.wait_for_body(first));
  // leave fails if the exchange ended first, which would make the close check below meaningless.
  ASSERT_TRUE(request.leave()) << "the exchange ended before the client left";
  const auto left = std::chrono::steady_clock::now();
  ASSERT_TRUE(remote_.wait_for_peer_closes(closes + 1, 5s)) << "the service's connection was still open 5 s later";
  const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - left);
  // The close must follow within 100 ms of the client leaving, not just eventually.
  EXPECT_LE(after, 100ms) << "the service's connection was closed " << after.count() << " ms after the client left";

  // A dropped relay has nothing to mark its end; a line it wrongly wrote
  // would come together with the close, so a short look is enough.
  EXPECT_TRUE(wait_for_lines(log_, "Stream complete", 1, 300ms).empty()) << log_.text();
  EXPECT_TRUE(log_.lines_with("Stream mid-response disconnect").empty()) << log_.text();
  const StatsReply s = stats();
  // A client leaving is not a service error; the stream still counts as started.
  EXPECT_EQ(s.get("remote.stream_mid_errors"), 0u);
  EXPECT_EQ(s.get("remote.stream_requests"), 1u);
}

TEST_P(Streaming, ClientThatStopsReadingHoldsTheServiceBack) {
  // 64 MiB of events, several times what the kernel's buffers on the way
  // can take. What the proxy itself holds is what the service wrote, less
  // what the kernel holds on both connections and what the client took.
  constexpr std::size_t kPiece = 16 * 1024;
  // 16 KiB × 4096 pieces = 64 MiB in total, and kBound allows the proxy to hold at most 1 MiB of
  // it.
  constexpr std::size_t kPieces = 4096;
  constexpr std::uint64_t kTotal = std::uint64_t{kPiece} * kPieces;
  constexpr std::uint64_t kBound = 1024 * 1024;
  // The prefix plus padding fills kPiece - 4 bytes, then the 4-byte `"}` plus two newlines ends
  // it, so each piece is exactly kPiece bytes and piece i starts at offset i × kPiece.
  const auto piece = [](std::size_t i) {
    std::string p = fmt::format("data: {{\"i\":{},\"pad\":\"", i);
    p.resize(kPiece - 4, 'x');
    return p + "\"}\n\n";
  };
  struct Case {
    const char* name;
    bool window_closed;  // HTTP/2: the stream window stays at its first 65,535 bytes
  };
  std::vector<Case> cases = {{"the client stops reading its socket", false}};
  // Only HTTP/2 has a stream window, so the closed-window case runs only under that protocol.
  if (GetParam() == Proto::Http2) cases.push_back({"the client keeps its stream window closed", true});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every piece is allowed from the start, so only back-pressure through the proxy can stop the
    // service.
    PacedUpstream upstream(kPieces, piece, kPieces, {{"content-type", "text/event-stream"}});
    config::Config cfg = config();
    cfg.server.upstream_url = upstream.url() + "/v1";
    start(cfg);
    LogCapture log;

    std::optional<LiveRequest> reader;
    std::optional<BareHttp2Client> bare;
    if (c.window_closed) {
      bare.emplace(server().port());
      bare->send_request("POST", kChatPath, {{"content-type", "application/json"}}, stream_request("gpt-x", "hi"));
    } else {
      reader.emplace(GetParam(), chat_spec(stream_request("gpt-x", "hi")));
      // The head must arrive before reading stops, so the 200 status is already in hand.
      ASSERT_TRUE(reader->wait_for_head());
      reader->stop_reading();
    }
    ASSERT_TRUE(upstream.wait_settled(300ms, 30s)) << "the service kept writing";
    const std::uint64_t sent = upstream.bytes_sent();
    // Bytes still in the kernel on both ports are subtracted, since they sit outside the proxy.
    const std::uint64_t queued = kernel_queued(upstream.port()) + kernel_queued(server().port());
    const std::uint64_t taken = reader ? reader->received() : bare->body.size();
    // Signed arithmetic keeps a result below zero from wrapping to a huge value. For example, 3
    // MiB sent, 2.5 MiB queued and 0.2 MiB taken gives 0.3 MiB held, within kBound.
    const std::int64_t held = static_cast<std::int64_t>(sent) - static_cast<std::int64_t>(queued + taken);
    // If sent reached kTotal, the proxy read the service to the end despite the stalled client.
    EXPECT_LT(sent, kTotal) << "the service wrote the whole stream while the client took " << taken << " bytes";
    EXPECT_LE(held, static_cast<std::int64_t>(kBound))
        << "sent " << sent << ", in the kernel " << queued << ", taken by the client " << taken;

    // Once the client reads again, the whole stream arrives.
    std::string body;
    if (reader) {
      reader->resume_reading();
      const HttpResult r = reader->finish();
      ASSERT_EQ(r.curl_code, 0) << r.error;
      EXPECT_EQ(r.status, 200);
      body = r.body;
    } else {
      bare->open_window();
      ASSERT_TRUE(bare->run_until_closed(60s));
      EXPECT_TRUE(bare->ended);
      EXPECT_EQ(bare->status, 200);
      body = std::move(bare->body);
    }
    ASSERT_EQ(body.size(), kTotal);
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < kPieces && wrong == 0; ++i) {
      // wrong stores i + 1 so that 0 means no mismatch; the loop stops at the first differing
      // piece.
      if (body.compare(i * kPiece, kPiece, piece(i)) != 0) wrong = i + 1;
    }
    EXPECT_EQ(wrong, 0u) << "piece " << wrong - 1 << " differs";
    // The completion line's bytes field must equal the whole 64 MiB, so the stall and resume lose
    // no bytes.
    EXPECT_EQ(log.lines_with(fmt::format("bytes={})", kTotal)).size(), 1u) << log.text();
  }
}

// ---------------------------------------------------------- bodiless replies

TEST_P(Streaming, RepliesWithoutABodySendNoBodyBytes) {
  Reply no_content;
  no_content.status = 204;
  no_content.headers = {{"content-type", "text/event-stream"}};
  struct Case {
    const char* name;
    std::string method;
    std::optional<std::string> body;
    std::optional<Reply> reply;
    int status;
  };
  const std::vector<Case> cases = {
      // HEAD carries no JSON body, so the extraction refuses it.
      {"HEAD on the chat route", "HEAD", std::nullopt, std::nullopt, 415},
      {"a stream the service answers 204", "POST", stream_request("gpt-x", "hi"), no_content, 204},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.reply) remote_.enqueue(*c.reply);
    if (GetParam() == Proto::Http1) {
      RawClient client(server().port());
      // connection: close lets read_until_close return once the proxy has answered.
      std::string request =
          fmt::format("{} {} HTTP/1.1\r\nhost: 127.0.0.1\r\nconnection: close\r\n", c.method, kChatPath);
      if (c.body) request += fmt::format("content-type: application/json\r\ncontent-length: {}\r\n", c.body->size());
      ASSERT_TRUE(client.send(request + "\r\n" + c.body.value_or("")));
      const std::string reply = client.read_until_close();
      EXPECT_TRUE(reply.starts_with(fmt::format("HTTP/1.1 {} ", c.status))) << reply;
      const auto head_end = reply.find("\r\n\r\n");
      ASSERT_NE(head_end, std::string::npos) << reply;
      // Nothing may follow the head; a chunked body, even an empty one, would add at least its
      // terminating chunk.
      EXPECT_EQ(reply.size(), head_end + 4) << "body bytes after the head: " << reply;
      // A transfer-encoding header would announce a body that HEAD and 204 replies must not have.
      EXPECT_EQ(lower(reply).find("transfer-encoding"), std::string::npos) << reply;
    } else {
      BareHttp2Client client(server().port());
      HeaderList fields;
      if (c.body) fields.emplace_back("content-type", "application/json");
      client.send_request(c.method, kChatPath, fields, c.body);
      client.open_window();
      ASSERT_TRUE(client.run_until_closed(5s));
      EXPECT_EQ(client.status, c.status);
      EXPECT_TRUE(client.ended);
      EXPECT_FALSE(client.reset.has_value());
      // Not even an empty DATA frame may be sent: the stream ends on HEADERS alone.
      EXPECT_EQ(client.data_frames, 0u);
      EXPECT_EQ(client.body, "");
    }
  }
}

// proto_name gives each instance a readable name, so each test appears once per protocol.
INSTANTIATE_TEST_SUITE_P(Protocols, Streaming, ::testing::Values(Proto::Http1, Proto::Http2),
                         [](const auto& info) { return proto_name(info.param); });

}  // namespace
}  // namespace vellgard::testing
