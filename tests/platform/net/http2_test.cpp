/*
 * Tests the HTTP/2 side of the front end against a TestServer in three ways. libcurl with prior
 * knowledge sends ordinary requests. The nghttp command-line client, when installed, checks
 * concurrency and the order in which frames arrive. Hand-encoded frames sent over a RawClient act
 * as clients no library would produce. Fixture builds the handler each server runs, Transfer
 * drives one curl easy handle through prepare, perform and finish, and frame, get_request and
 * reset assemble raw bytes. Every test starts its own server, so no state crosses tests.
 */
#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/net/front_end.hpp"
#include "platform/net/support.hpp"

namespace vellgard::platform::net {
namespace {

using testing::Event;
using testing::ScriptedStream;
using testing::TestServer;
namespace asio = boost::asio;

// code is curl's result for the whole transfer; status and version are read from the handle only
// after it ends, and version is compared with CURL_HTTP_VERSION_2_0.
struct Reply {
  CURLcode code = CURLE_OK;
  long status = 0;
  long version = 0;
  std::string headers;
  std::string body;
};

// The callbacks and CURLOPT_POSTFIELDS are handed `this` and `body.data()`, so a Transfer must
// stay in place and unchanged between prepare() and finish().
struct Transfer {
  Transfer() = default;
  explicit Transfer(std::string u, std::string m = "GET", std::string b = {})
      : url(std::move(u)), method(std::move(m)), body(std::move(b)) {}

  std::string url;
  std::string method = "GET";
  std::string body;
  // Called with the body received so far, after each piece.
  std::function<void(const std::string&)> on_data;

  Reply reply;
  // Owned from prepare() until finish(), which cleans it up and sets it back to null.
  CURL* easy = nullptr;

  // Returning size * n tells curl every byte was taken; any other count makes curl abort with
  // CURLE_WRITE_ERROR, which the going-away test provokes by returning 0. on_data sees the whole
  // body so far, not just the new piece.
  static size_t write(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    t->reply.body.append(data, size * n);
    if (t->on_data) t->on_data(t->reply.body);
    return size * n;
  }
  // Collects the raw header lines, CRLF included. HTTP/2 field names arrive in lower case, so the
  // tests search for lower-case names.
  static size_t header(char* data, size_t size, size_t n, void* user) {
    static_cast<Transfer*>(user)->reply.headers.append(data, size * n);
    return size * n;
  }

  CURL* prepare() {
    easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    // Speaks HTTP/2 from the first byte over cleartext, with no HTTP/1.1 upgrade.
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE);
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    // With an empty body no POSTFIELDS is set and the request carries no body. With a body, curl
    // adds content-type application/x-www-form-urlencoded, which the POST echo shows.
    if (!body.empty()) {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
      // The size is given explicitly so curl does not measure the body as a C string.
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::write);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    // A server that never answers fails the transfer after 20 seconds instead of hanging the test.
    curl_easy_setopt(easy, CURLOPT_TIMEOUT, 20L);
    curl_easy_setopt(easy, CURLOPT_PIPEWAIT, 1L);
    return easy;
  }
  void finish() {
    // Must run after perform and before cleanup, while the handle still holds the results.
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &reply.status);
    curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &reply.version);
    curl_easy_cleanup(easy);
    easy = nullptr;
  }
  Reply run() {
    prepare();
    reply.code = curl_easy_perform(easy);
    finish();
    return reply;
  }
};

// Runs the nghttp client; std::nullopt when it is not installed.
std::optional<std::string> run_nghttp(const std::string& args) {
  // Exit status 0 from the shell's `command -v` means nghttp was found. std::nullopt lets the
  // callers skip rather than fail.
  if (std::system("command -v nghttp > /dev/null 2>&1") != 0) return std::nullopt;
  // stderr is merged into the captured text so the callers can search all of the client's output.
  std::string command = "nghttp -t 20 " + args + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buf[4096];
  // Reads until fread returns 0, at end of output or on error.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  ::pclose(pipe);
  return out;
}

// Counts occurrences that do not overlap, because the search resumes past each match. For example,
// "aaa" contains "aa" once.
int count(const std::string& text, std::string_view needle) {
  int n = 0;
  for (std::size_t pos = 0; (pos = text.find(needle, pos)) != std::string::npos; pos += needle.size()) ++n;
  return n;
}

// /stream answers with the scripted stream; /wait-all holds each request
// until `expected` requests are in the handler at once; anything else
// echoes the request.
struct Fixture {
  // Held by shared_ptr so the handler's copies and the test see the same script and counter.
  std::shared_ptr<ScriptedStream::Script> script = std::make_shared<ScriptedStream::Script>();
  std::shared_ptr<std::atomic<int>> in_handler = std::make_shared<std::atomic<int>>(0);
  // Read when handler() is called, so it must be set before the server is built.
  int expected = 0;

  Handler handler() {
    auto s = script;
    auto count = in_handler;
    int want = expected;
    return [s, count, want](Request request) -> asio::awaitable<Response> {
      Response response;
      if (request.path() == "/stream") {
        response.body = std::make_unique<ScriptedStream>(*s);
        co_return response;
      }
      if (request.path() == "/wait-all") {
        // Never decremented, so the reply reports how many requests had arrived in total.
        ++*count;
        // At most 5000 sleeps of 2 ms, about 10 s. After that the handler answers anyway, so a
        // server that handles streams one at a time fails the body check instead of hanging.
        for (int i = 0; i < 5000 && count->load() < want; ++i) {
          co_await testing::sleep_for(std::chrono::milliseconds(2));
        }
        response.body = fmt::format("saw {}", count->load());
        co_return response;
      }
      response.headers.add("X-Echo", "yes");
      response.headers.add("x-too-large", request.body_too_large ? "true" : "false");
      std::string headers;
      for (const auto& [name, value] : request.headers.entries) {
        // user-agent is left out because its value depends on the curl build.
        if (name != "user-agent") headers += fmt::format("{}={};", name, value);
      }
      response.body = fmt::format("{} {} [{}] {}", request.method, request.target, headers, request.body);
      co_return response;
    };
  }
};

TEST(Http2, PriorKnowledgeRequestsReachTheHandler) {
  Fixture f;
  TestServer server(f.handler());

  Transfer get(server.url("/a?q=1"));
  Reply r = get.run();
  ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
  EXPECT_EQ(r.version, CURL_HTTP_VERSION_2_0);
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.headers.find("x-echo: yes\r\n"), std::string::npos) << r.headers;
  EXPECT_NE(r.headers.find("content-length: "), std::string::npos) << r.headers;
  // The trailing space is the empty request body after the headers.
  EXPECT_EQ(r.body, "GET /a?q=1 [accept=*/*;] ");

  Transfer post(server.url("/p"), "POST", "payload");
  r = post.run();
  ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
  EXPECT_EQ(r.body, "POST /p [accept=*/*;content-length=7;content-type=application/x-www-form-urlencoded;] payload");
}

TEST(Http2, StreamsOnOneConnectionAreServedConcurrently) {
  // nghttp sends all its requests at once on one connection; each one is
  // answered only when all of them are in the handler together.
  constexpr int kStreams = 6;
  Fixture f;
  f.expected = kStreams;
  TestServer server(f.handler());
  std::string urls;
  // The query makes each of the six URLs different.
  for (int i = 0; i < kStreams; ++i) urls += " " + server.url(fmt::format("/wait-all?i={}", i));
  auto out = run_nghttp("-v" + urls);
  if (!out) GTEST_SKIP() << "nghttp is not installed";
  std::string expected;
  for (int i = 0; i < kStreams; ++i) expected += fmt::format("saw {}", kStreams);
  std::string bodies;
  // Each body "saw N" is 5 characters long, so the loop collects the 5 characters at every "saw ".
  // With kStreams = 6 that gives "saw 6" six times; this only works while the count is a single
  // digit.
  for (std::size_t pos = 0; (pos = out->find("saw ", pos)) != std::string::npos; pos += 5) {
    bodies += out->substr(pos, 5);
  }
  EXPECT_EQ(bodies, expected) << *out;
  EXPECT_EQ(count(*out, "; Open new stream"), kStreams) << *out;
  EXPECT_EQ(count(*out, "Connected"), 1) << *out;
}

TEST(Http2, StreamedBodyArrivesChunkByChunk) {
  Fixture f;
  f.script->chunks = 3;
  f.script->gated = true;
  TestServer server(f.handler());

  // on_data stores the highest chunk index seen, which is the gate the scripted stream waits on
  // before producing the next chunk.
  auto released = f.script->released;
  Transfer t(server.url("/stream"));
  // Chunk i+1 is produced only after chunk i has arrived here.
  t.on_data = [released](const std::string& body) {
    for (int i = 1; i <= 3; ++i) {
      if (body.find(fmt::format("chunk-{}", i)) != std::string::npos) released->store(i);
    }
  };
  Reply r = t.run();
  ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
  EXPECT_EQ(r.body, "chunk-1chunk-2chunk-3");
  // A streamed body has no known length, so no content-length is sent.
  EXPECT_EQ(r.headers.find("content-length"), std::string::npos);
}

TEST(Http2, StreamErrorResetsTheStreamAfterTheBytesSent) {
  Fixture f;
  f.script->chunks = 5;
  f.script->fail_after = 2;
  TestServer server(f.handler());

  // The frames as they arrive: both pieces, then the reset.
  auto out = run_nghttp("-v " + server.url("/stream"));
  if (!out) GTEST_SKIP() << "nghttp is not installed";
  auto first = out->find("chunk-1");
  auto second = out->find("chunk-2");
  auto reset = out->find("recv RST_STREAM");
  ASSERT_NE(reset, std::string::npos) << *out;
  EXPECT_LT(first, second) << *out;
  EXPECT_LT(second, reset) << *out;
  // The search starts at the reset, so the error code found is the one in or after the RST_STREAM
  // line.
  EXPECT_NE(out->find("error_code=INTERNAL_ERROR", reset), std::string::npos) << *out;

  // The connection itself survives a reset stream.
  Transfer again(server.url("/after"));
  EXPECT_EQ(again.run().code, CURLE_OK);
  Transfer t(server.url("/stream"));
  // curl reports a stream the server reset as CURLE_HTTP2_STREAM.
  EXPECT_EQ(t.run().code, CURLE_HTTP2_STREAM);
}

TEST(Http2, BodyOverTheLimitReachesTheHandlerFlagged) {
  Fixture f;
  ServerOptions options;
  options.body_limit = 1000;
  TestServer server(f.handler(), options);

  Transfer at_limit(server.url("/p"), "POST", std::string(1000, 'a'));
  Reply r = at_limit.run();
  ASSERT_EQ(r.code, CURLE_OK);
  EXPECT_NE(r.headers.find("x-too-large: false"), std::string::npos) << r.headers;

  Transfer over(server.url("/p"), "POST", std::string(100'000, 'a'));
  r = over.run();
  ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
  EXPECT_NE(r.headers.find("x-too-large: true"), std::string::npos) << r.headers;
  // The echoed body follows "] ", so this measures what the handler received. Of the 100,000 bytes
  // sent, the handler gets exactly the 1000 that fitted.
  EXPECT_EQ(r.body.size() - r.body.find("] ") - 2, 1000u);
}

TEST(Http2, ClientGoingAwayDuringAStreamDestroysTheBodyStream) {
  Fixture f;
  f.script->chunks = 5;
  // After one chunk the stream waits for ever, so only the client leaving can end it.
  f.script->hang_after = 1;
  TestServer server(f.handler());

  Transfer t(server.url("/stream"));
  t.prepare();
  // Abort the transfer as soon as the first chunk is in.
  curl_easy_setopt(t.easy, CURLOPT_WRITEFUNCTION, +[](char*, size_t, size_t, void*) -> size_t { return 0; });
  EXPECT_EQ(curl_easy_perform(t.easy), CURLE_WRITE_ERROR);
  t.finish();  // closes the connection
  EXPECT_TRUE(f.script->destroyed->wait());
}

// HTTP/2 frames written by hand, for clients no library would be.
std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
  // Builds the 9-byte frame header: a 24-bit big-endian length, the type, the flags and a 32-bit
  // big-endian stream id. For example, frame(0x4, 0x0, 0, {}) gives the bytes 00 00 00 04 00 00 00
  // 00 00, an empty SETTINGS frame.
  std::string out;
  const auto length = static_cast<std::uint32_t>(payload.size());
  out.push_back(static_cast<char>(length >> 16));
  out.push_back(static_cast<char>(length >> 8));
  out.push_back(static_cast<char>(length));
  out.push_back(static_cast<char>(type));
  out.push_back(static_cast<char>(flags));
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(stream >> shift));
  out.append(payload);
  return out;
}

// A complete GET (END_HEADERS | END_STREAM) for `path`, encoded without the
// dynamic table.
std::string get_request(std::uint32_t stream, std::string_view path) {
  std::string block = "\x82\x86";  // :method GET, :scheme http
  block += '\x04';                 // :path, literal without indexing
  // The length goes in one byte with the Huffman bit clear, so the path must be shorter than 127
  // bytes to fit the 7-bit prefix.
  block += static_cast<char>(path.size());
  block += path;
  block += '\x01';  // :authority
  block += '\x01';
  block += 'h';
  // Type 0x1 is HEADERS; flags 0x5 are END_STREAM (0x1) and END_HEADERS (0x4).
  return frame(0x1, 0x5, stream, block);
}

// A RST_STREAM frame (type 0x3) whose 4-byte payload is error code 8, CANCEL. The explicit length
// keeps the embedded zero bytes.
std::string reset(std::uint32_t stream) { return frame(0x3, 0x0, stream, std::string_view("\0\0\0\x08", 4)); }

TEST(Http2, StreamsResetBeforeTheirHandlerRunsDoNoWork) {
  // A client may open streams and reset them at once, as fast as it can
  // write. The work of a reset stream must stop: no handler may go on
  // serving a stream nobody will read.
  constexpr int kStreams = 200;
  auto started = std::make_shared<std::atomic<int>>(0);
  auto finished = std::make_shared<std::atomic<int>>(0);
  TestServer server([started, finished](Request request) -> asio::awaitable<Response> {
    Response response;
    if (request.path() == "/work") {
      ++*started;
      co_await testing::sleep_for(std::chrono::milliseconds(300));
      ++*finished;
    }
    response.body = std::string("pong");
    co_return response;
  });

  testing::RawClient client(server.port());
  // Every connection must start with the preface followed by a SETTINGS frame, sent here empty.
  std::string burst(detail::kHttp2Preface, detail::kHttp2PrefaceSize);
  burst += frame(0x4, 0x0, 0, {});
  for (int i = 0; i < kStreams; ++i) {
    // Client streams take odd ids in rising order: 1, 3, …, 399, and then last = 401.
    const auto id = static_cast<std::uint32_t>(2 * i + 1);
    burst += get_request(id, "/work");
    burst += reset(id);
  }
  const std::uint32_t last = 2 * kStreams + 1;
  burst += get_request(last, "/ping");
  client.send(burst);

  // The connection still serves: the last stream's body arrives.
  std::string data_frame = frame(0x0, 0x1, last, "pong");
  ASSERT_TRUE(client.read_until(data_frame));
  // 600 ms is twice the handler's 300 ms sleep, so any handler that went on running would have
  // finished by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(finished->load(), 0);
  // Fewer handlers started than streams were opened, so some streams were dropped before their
  // handler ran.
  EXPECT_LT(started->load(), kStreams);
}

TEST(Http2, HandlerOfAStreamResetWhileItRunsIsCancelled) {
  auto started = std::make_shared<Event>();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  TestServer server([started, finished](Request) -> asio::awaitable<Response> {
    started->set();
    co_await testing::sleep_for(std::chrono::milliseconds(500));
    finished->store(true);
    co_return Response{};
  });
  testing::RawClient client(server.port());
  client.send(std::string(detail::kHttp2Preface, detail::kHttp2PrefaceSize) + frame(0x4, 0x0, 0, {}) +
              get_request(1, "/work"));
  ASSERT_TRUE(started->wait());
  client.send(reset(1));
  // 800 ms is well past the handler's 500 ms sleep.
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  EXPECT_FALSE(finished->load());
}

TEST(Http2, HeaderListOfManyTinyFieldsIsRefused) {
  // 20,000 repeats of a one-byte table index (the field "age" with an empty
  // value): under 64 KiB of names and values, far over it as a header list.
  auto reached = std::make_shared<std::atomic<int>>(0);
  TestServer server([reached](Request request) -> asio::awaitable<Response> {
    if (request.path() == "/work") ++*reached;
    Response response;
    response.body = std::string("pong");
    co_return response;
  });
  std::string block = "\x82\x86\x04\x05/work\x01\x01h";  // GET http :path /work :authority h
  // A header list's size counts 32 bytes of overhead per field on top of its name and value. With
  // the 3-byte name this gives 20,000 × 35 = 700,000 bytes, although only 60,000 bytes of names
  // and values are sent.
  block += std::string(20'000, '\x95');
  std::string burst(detail::kHttp2Preface, detail::kHttp2PrefaceSize);
  burst += frame(0x4, 0x0, 0, {});
  // The block is 20,012 bytes, more than the 16,384-byte default frame size. The first 16,000
  // bytes go in HEADERS and the remaining 4,012 in CONTINUATION.
  const std::size_t split = 16'000;
  burst += frame(0x1, 0x1, 1, std::string_view(block).substr(0, split));    // HEADERS, END_STREAM
  burst += frame(0x9, 0x4, 1, std::string_view(block).substr(split));       // CONTINUATION, END_HEADERS
  // Stream 3 shows the connection still serves after the refusal.
  burst += get_request(3, "/ping");
  testing::RawClient client(server.port());
  client.send(burst);
  ASSERT_TRUE(client.read_until(frame(0x0, 0x1, 3, "pong")));
  EXPECT_EQ(reached->load(), 0);
}

TEST(Http2, ClientThatEndsItsSendingSideStillGetsItsReplies) {
  // Having sent everything, a client may shut down its sending side and
  // wait for the answers; the end of input must not cost them.
  TestServer server([](Request) -> asio::awaitable<Response> {
    co_await testing::sleep_for(std::chrono::milliseconds(100));
    Response response;
    response.body = std::string("pong");
    co_return response;
  });
  testing::RawClient client(server.port());
  client.send(std::string(detail::kHttp2Preface, detail::kHttp2PrefaceSize) + frame(0x4, 0x0, 0, {}) +
              get_request(1, "/a") + get_request(3, "/b"));
  // Half-closes the socket: the server reads end of input while the client can still receive.
  client.shutdown_sending();
  EXPECT_TRUE(client.read_until(frame(0x0, 0x1, 1, "pong")));
  EXPECT_TRUE(client.read_until(frame(0x0, 0x1, 3, "pong")));
}

}  // namespace
}  // namespace vellgard::platform::net
