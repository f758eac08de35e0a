#include <curl/curl.h>

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <cstdlib>

#include <gtest/gtest.h>

#include "common/log_capture.hpp"
#include "platform/net/server/front_end.hpp"
#include "platform/net/support.hpp"

namespace vellgard::platform::net {
namespace {

using testing::Event;
using testing::ScriptedStream;
using testing::TestServer;
namespace asio = boost::asio;

struct Reply {
  CURLcode code = CURLE_OK;
  long status = 0;
  long version = 0;
  std::string headers;
  std::string body;
};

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
  CURL* easy = nullptr;

  static size_t write(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    t->reply.body.append(data, size * n);
    if (t->on_data) t->on_data(t->reply.body);
    return size * n;
  }
  static size_t header(char* data, size_t size, size_t n, void* user) {
    static_cast<Transfer*>(user)->reply.headers.append(data, size * n);
    return size * n;
  }

  CURL* prepare() {
    easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE);
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (!body.empty()) {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::write);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT, 20L);
    curl_easy_setopt(easy, CURLOPT_PIPEWAIT, 1L);
    return easy;
  }
  void finish() {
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
  if (std::system("command -v nghttp > /dev/null 2>&1") != 0) return std::nullopt;
  std::string command = "nghttp -t 20 " + args + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  ::pclose(pipe);
  return out;
}

int count(const std::string& text, std::string_view needle) {
  int n = 0;
  for (std::size_t pos = 0; (pos = text.find(needle, pos)) != std::string::npos; pos += needle.size()) ++n;
  return n;
}

// /stream answers with the scripted stream; /wait-all holds each request
// until `expected` requests are in the handler at once; anything else
// echoes the request.
struct Fixture {
  std::shared_ptr<ScriptedStream::Script> script = std::make_shared<ScriptedStream::Script>();
  std::shared_ptr<std::atomic<int>> in_handler = std::make_shared<std::atomic<int>>(0);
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
        ++*count;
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
  for (int i = 0; i < kStreams; ++i) urls += " " + server.url(fmt::format("/wait-all?i={}", i));
  auto out = run_nghttp("-v" + urls);
  if (!out) GTEST_SKIP() << "nghttp is not installed";
  std::string expected;
  for (int i = 0; i < kStreams; ++i) expected += fmt::format("saw {}", kStreams);
  std::string bodies;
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
  EXPECT_NE(out->find("error_code=INTERNAL_ERROR", reset), std::string::npos) << *out;

  // The connection itself survives a reset stream.
  Transfer again(server.url("/after"));
  EXPECT_EQ(again.run().code, CURLE_OK);
  Transfer t(server.url("/stream"));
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
  EXPECT_EQ(r.body.size() - r.body.find("] ") - 2, 1000u);
}

TEST(Http2, ClientGoingAwayDuringAStreamDestroysTheBodyStream) {
  Fixture f;
  f.script->chunks = 5;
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

using testing::h2::frame;
using testing::h2::get_request;

std::string reset(std::uint32_t stream) { return testing::h2::reset(stream, NGHTTP2_CANCEL); }

TEST(Http2, StreamsResetBeforeTheirHandlerRunsDoNoWork) {
  // A client may open streams and reset them at once, as fast as it can
  // write. A stream reset in the same read as its request is never served:
  // no handler may go on serving a stream nobody will read.
  constexpr int kStreams = 200;
  auto started = std::make_shared<std::atomic<int>>(0);
  TestServer server([started](Request request) -> asio::awaitable<Response> {
    Response response;
    if (request.path() == "/work") {
      ++*started;
      co_await testing::sleep_for(std::chrono::milliseconds(300));
    }
    response.body = std::string("pong");
    co_return response;
  });

  testing::RawClient client(server.port());
  std::string burst(detail::kHttp2Preface, detail::kHttp2PrefaceSize);
  burst += frame(0x4, 0x0, 0, {});
  for (int i = 0; i < kStreams; ++i) {
    const auto id = static_cast<std::uint32_t>(2 * i + 1);
    burst += get_request(id, "/work");
    burst += reset(id);
  }
  const std::uint32_t last = 2 * kStreams + 1;
  burst += get_request(last, "/ping");
  // One write that the server reads at once: every request and its reset
  // arrive together.
  ASSERT_LT(burst.size(), 16'000u);
  client.send(burst);

  // Handlers start in the order of their streams, so once the last
  // stream's answer is here, no earlier stream can still start one.
  std::string data_frame = frame(0x0, 0x1, last, "pong");
  ASSERT_TRUE(client.read_until(data_frame));
  EXPECT_EQ(started->load(), 0);
}

TEST(Http2, HandlerOfAStreamResetWhileItRunsIsCancelled) {
  testing::WaitingHandler waiting;
  TestServer server(waiting.handler());
  testing::RawClient client(server.port());
  client.send(std::string(detail::kHttp2Preface, detail::kHttp2PrefaceSize) + frame(0x4, 0x0, 0, {}) +
              get_request(1, "/work"));
  ASSERT_TRUE(waiting.started->wait());
  EXPECT_FALSE(waiting.cancelled->is_set());
  client.send(reset(1));
  EXPECT_TRUE(waiting.cancelled->wait());
}

TEST(Http2, ReplyHeadThatCannotBeSentResetsItsStream) {
  // A header value larger than any header block nghttp2 can encode, on a
  // reply of bytes and on a streamed reply whose body never comes: the
  // stream is reset, the streamed body is dropped, and the connection goes
  // on serving.
  ScriptedStream::Script script;
  script.hang_after = 0;
  TestServer server([script](Request request) -> asio::awaitable<Response> {
    Response response;
    if (request.path() == "/ok") {
      response.body = std::string("ok");
      co_return response;
    }
    response.headers.add("x-request-id", std::string(90 * 1024, 'r'));
    if (request.path() == "/stream") {
      response.body = std::make_unique<ScriptedStream>(script);
    } else {
      response.body = std::string("never sent");
    }
    co_return response;
  });
  for (const char* path : {"/bytes", "/stream"}) {
    SCOPED_TRACE(path);
    testing::h2::Client client(server.port());
    client.send(get_request(1, path));
    ASSERT_TRUE(client.read_stream_end(1));
    EXPECT_EQ(client.resets(), (testing::h2::Resets{{1, NGHTTP2_INTERNAL_ERROR}}));
    EXPECT_TRUE(client.of(testing::h2::kHeaders, 1).empty());
    client.send(get_request(3, "/ok"));
    ASSERT_TRUE(client.read_stream_end(3));
    EXPECT_EQ(client.body(3), "ok");
  }
  EXPECT_TRUE(script.destroyed->wait());
}

// Answers "pong", counting the requests for `path`.
Handler pong_counting(std::string path, std::shared_ptr<std::atomic<int>> reached) {
  return [path, reached](Request request) -> asio::awaitable<Response> {
    if (request.path() == path) ++*reached;
    Response response;
    response.body = std::string("pong");
    co_return response;
  };
}

TEST(Http2, HeaderListOfManyTinyFieldsIsRefused) {
  // 20,000 repeats of a one-byte table index (the field "age" with an empty
  // value): under 64 KiB of names and values, far over it as a header list.
  auto reached = std::make_shared<std::atomic<int>>(0);
  TestServer server(pong_counting("/work", reached));
  std::string block = "\x82\x86\x04\x05/work\x01\x01h";  // GET http :path /work :authority h
  block += std::string(20'000, '\x95');
  std::string burst(detail::kHttp2Preface, detail::kHttp2PrefaceSize);
  burst += frame(0x4, 0x0, 0, {});
  const std::size_t split = 16'000;
  burst += frame(0x1, 0x1, 1, std::string_view(block).substr(0, split));    // HEADERS, END_STREAM
  burst += frame(0x9, 0x4, 1, std::string_view(block).substr(split));       // CONTINUATION, END_HEADERS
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
  client.shutdown_sending();
  EXPECT_TRUE(client.read_until(frame(0x0, 0x1, 1, "pong")));
  EXPECT_TRUE(client.read_until(frame(0x0, 0x1, 3, "pong")));
}


// CPU time of the whole process (the server and this client), in seconds.
double process_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

TEST(Http2, HeaderBlocksOfReferencesToOneLargeTableEntryCostLittle) {
  // One 4 KB field enters the HPACK dynamic table, then the block refers to
  // it thousands of times: 16 KB on the wire, 70 MB as a header list. Such
  // a stream is reset once it is over the limit, without the rest of its
  // block being looked at, and the connection goes on serving.
  constexpr int kConnections = 4;
  constexpr int kBlocks = 50;  // per connection, within its stream limit
  auto reached = std::make_shared<std::atomic<int>>(0);
  TestServer server(pong_counting("/bomb", reached));

  namespace h2 = testing::h2;
  std::string block = h2::request_block("GET", "/bomb");
  // Name and value fill the table's 4,096 bytes (each entry costs 32 more).
  h2::hpack_literal(block, "x", std::string(4096 - 32 - 1, 'v'), /*index=*/true);
  while (block.size() < 16'384 + 1'000) block += '\xbe';  // index 62: the newest table entry
  const std::string_view view(block);
  std::string burst = h2::preface();
  for (int i = 0; i < kBlocks; ++i) {
    const auto id = static_cast<std::uint32_t>(2 * i + 1);
    burst += h2::frame(h2::kHeaders, h2::kEndStream, id, view.substr(0, 16'384));
    burst += h2::frame(h2::kContinuation, h2::kEndHeaders, id, view.substr(16'384));
  }
  const std::uint32_t ping = 2 * kBlocks + 1;
  burst += h2::get_request(ping, "/ping");

  std::vector<std::unique_ptr<h2::Client>> clients;
  for (int i = 0; i < kConnections; ++i) clients.push_back(std::make_unique<h2::Client>(server.port(), false));
  const double before = process_cpu_seconds();
  for (auto& c : clients) c->send(burst);
  // Streams are handled in order: the last one's answer means all are done.
  for (auto& c : clients) ASSERT_TRUE(c->read_stream_end(ping));
  const double spent = process_cpu_seconds() - before;
  std::printf("CPU for %d header blocks: %.3f s\n", kConnections * kBlocks, spent);
  EXPECT_LT(spent, 1.0);

  EXPECT_EQ(reached->load(), 0);
  h2::Resets every_block;
  for (int i = 0; i < kBlocks; ++i) every_block.emplace_back(2 * i + 1, NGHTTP2_INTERNAL_ERROR);
  for (auto& c : clients) {
    EXPECT_EQ(c->body(ping), "pong");
    EXPECT_EQ(c->resets(), every_block);
    EXPECT_TRUE(c->of(h2::kGoaway).empty());
  }

  // The limit is advertised, so a client can keep within it.
  std::optional<std::uint32_t> advertised;
  for (const auto& f : clients[0]->of(h2::kSettings)) {
    if (f.flags & h2::kAck) continue;
    for (std::size_t at = 0; at + 6 <= f.payload.size(); at += 6) {
      const auto id = static_cast<std::uint16_t>((static_cast<unsigned char>(f.payload[at]) << 8) |
                                                 static_cast<unsigned char>(f.payload[at + 1]));
      if (id == NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE) advertised = f.u32(at + 2);
    }
  }
  EXPECT_EQ(advertised, std::optional<std::uint32_t>(detail::kHeaderLimit));
}

// A client that keeps to the flow control windows the server gives: DATA
// up to what the windows allow, then it waits for WINDOW_UPDATE.
class WindowedSender {
 public:
  explicit WindowedSender(testing::h2::Client& client) : client_(client) {}

  // Sends `size` bytes on `stream` (END_STREAM with the last unless the
  // stream is `closed`: one the server has reset, held by the connection
  // window alone). Each frame carries up to `padding` bytes of padding, as
  // much as the window leaves room for. False when the server stopped
  // giving window before all was sent.
  bool send(std::uint32_t stream, std::size_t size, std::size_t padding = 0, bool closed = false) {
    namespace h2 = testing::h2;
    for (std::size_t sent = 0; sent < size;) {
      const std::int64_t room = std::min<std::int64_t>(
          {connection_, closed ? connection_ : stream_window(stream), 16'384});
      const auto n = static_cast<std::size_t>(std::clamp<std::int64_t>(room, 0, static_cast<std::int64_t>(size - sent)));
      if (n == 0) {
        // Window the server gave in frames already read counts first.
        if (seen_ == client_.frames().size() && !client_.next()) return false;
        take_updates();
        continue;
      }
      // Padding takes a length byte and what the window leaves.
      const std::size_t pad =
          padding > 0 && static_cast<std::size_t>(room) > n ? std::min(padding, static_cast<std::size_t>(room) - n - 1) : 0;
      const bool padded = padding > 0 && static_cast<std::size_t>(room) > n;
      std::string payload;
      if (padded) payload.push_back(static_cast<char>(pad));
      payload.append(n, 'b');
      payload.append(pad, '\0');
      const bool last = sent + n == size;
      const auto flags = static_cast<std::uint8_t>((last && !closed ? h2::kEndStream : 0) | (padded ? h2::kPadded : 0));
      client_.send(h2::frame(h2::kData, flags, stream, payload));
      sent += n;
      connection_ -= static_cast<std::int64_t>(payload.size());
      streams_[stream] = stream_window(stream) - static_cast<std::int64_t>(payload.size());
    }
    return true;
  }

  // Sends up to `size` bytes of body on `stream` (no END_STREAM), as far as
  // the windows known so far allow; returns how much went.
  std::size_t send_some(std::uint32_t stream, std::size_t size) {
    const auto n = static_cast<std::size_t>(std::clamp<std::int64_t>(
        std::min({connection_, stream_window(stream), std::int64_t{16'384}}), 0, static_cast<std::int64_t>(size)));
    if (n == 0) return 0;
    client_.send(testing::h2::data(stream, std::string(n, 'b'), false));
    connection_ -= static_cast<std::int64_t>(n);
    streams_[stream] = stream_window(stream) - static_cast<std::int64_t>(n);
    return n;
  }

  // Reads until every window update the server sent for what it has been
  // sent so far is in: the answer to a ping sent after an answered ping
  // comes after all of them.
  bool sync() {
    namespace h2 = testing::h2;
    for (const char* id : {"sync-one", "sync-two"}) {
      client_.send(h2::frame(h2::kPing, 0, 0, id));
      if (!client_.read_until([id](const h2::Frame& f) {
            return f.type == h2::kPing && (f.flags & h2::kAck) != 0 && f.payload == id;
          })) {
        return false;
      }
    }
    take_updates();
    return true;
  }

  std::int64_t connection_window() const { return connection_; }

 private:
  std::int64_t stream_window(std::uint32_t stream) {
    auto it = streams_.find(stream);
    return it == streams_.end() ? 65'535 : it->second;
  }
  void take_updates() {
    for (; seen_ < client_.frames().size(); ++seen_) {
      const auto& f = client_.frames()[seen_];
      if (f.type != testing::h2::kWindowUpdate) continue;
      if (f.stream == 0) {
        connection_ += f.u32(0);
      } else {
        streams_[f.stream] = stream_window(f.stream) + f.u32(0);
      }
    }
  }

  testing::h2::Client& client_;
  std::int64_t connection_ = 65'535;
  std::map<std::uint32_t, std::int64_t> streams_;
  std::size_t seen_ = 0;
};

TEST(Http2, RequestBodyIsGivenWindowUpToOneByteOverTheLimit) {
  // The server gives a stream window for the body limit and one byte more:
  // a client keeping to flow control can send a body at the limit, and one
  // byte over it (which the handler sees flagged), and never more. Padding
  // is not body: its window comes back too.
  constexpr std::size_t kLimit = 200'000;
  auto calls = std::make_shared<std::atomic<int>>(0);
  ServerOptions options;
  options.body_limit = kLimit;
  TestServer server(
      [calls](Request request) -> asio::awaitable<Response> {
        ++*calls;
        Response response;
        response.body = fmt::format("too_large={} size={}", request.body_too_large, request.body.size());
        co_return response;
      },
      options);
  namespace h2 = testing::h2;

  struct Case {
    std::size_t size;
    std::size_t padding;
    const char* expected;
  };
  const Case cases[] = {
      {kLimit, 0, "too_large=false size=200000"},
      {kLimit + 1, 0, "too_large=true size=200000"},
      {kLimit, 255, "too_large=false size=200000"},
      {3 * kLimit, 0, "too_large=true size=200000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} bytes, padding {}", c.size, c.padding));
    h2::Client client(server.port());
    client.send(h2::request(1, "POST", "/upload", /*end_stream=*/false));
    WindowedSender sender(client);
    ASSERT_TRUE(sender.send(1, c.size, c.padding));
    ASSERT_TRUE(client.read_stream_end(1));
    EXPECT_EQ(client.body(1), c.expected);
  }
  EXPECT_EQ(calls->load(), 4);

  // A client that ignores flow control: whole frames past the window.
  h2::Client rude(server.port());
  std::string burst = h2::request(1, "POST", "/upload", /*end_stream=*/false);
  const std::string piece(16'384, 'b');
  for (std::size_t sent = 0; sent < kLimit + 1 + piece.size(); sent += piece.size()) {
    burst += h2::data(1, piece, false);
  }
  rude.send(burst);
  ASSERT_TRUE(rude.read_until([](const h2::Frame& f) {
    return (f.type == h2::kRstStream && f.stream == 1) || f.type == h2::kGoaway;
  }));
  const auto& last = rude.frames().back();
  EXPECT_EQ(last.u32(last.type == h2::kGoaway ? 4 : 0), static_cast<std::uint32_t>(NGHTTP2_FLOW_CONTROL_ERROR));
  EXPECT_EQ(calls->load(), 4);
}

TEST(Http2, UnfinishedBodiesOfOneConnectionHoldAtMostItsWindow) {
  // Sixteen 1 MiB uploads sent side by side: together they may hold the
  // connection window (8 MiB) and no more; the client then waits, which is
  // flow control, not an error. Once half of them are cancelled, their bytes
  // go back and the others complete.
  constexpr std::size_t kBody = 1 << 20;
  constexpr std::uint32_t kStreams = 16;
  auto served = std::make_shared<std::atomic<int>>(0);
  TestServer server([served](Request request) -> asio::awaitable<Response> {
    ++*served;
    Response response;
    response.body = fmt::format("size={}", request.body.size());
    co_return response;
  });
  namespace h2 = testing::h2;
  h2::Client client(server.port());
  WindowedSender sender(client);
  std::map<std::uint32_t, std::size_t> sent;
  for (std::uint32_t i = 0; i < kStreams; ++i) {
    client.send(h2::request(2 * i + 1, "POST", "/upload", /*end_stream=*/false));
    sent[2 * i + 1] = 0;
  }
  std::size_t total = 0;
  for (bool synced = false;;) {
    std::size_t round = 0;
    for (auto& [id, done] : sent) {
      const std::size_t n = sender.send_some(id, kBody - done);
      done += n;
      round += n;
    }
    total += round;
    if (round > 0) {
      synced = false;
      continue;
    }
    if (synced) break;  // no window even with every update in
    ASSERT_TRUE(sender.sync());
    synced = true;
  }
  EXPECT_EQ(total, 8u << 20);
  EXPECT_TRUE(client.resets().empty());

  for (std::uint32_t id = kStreams + 1; id <= 2 * kStreams - 1; id += 2) {
    client.send(h2::reset(id));
    sent.erase(id);
  }
  ASSERT_TRUE(sender.sync());
  for (auto& [id, done] : sent) {
    while (done < kBody) {
      const std::size_t n = sender.send_some(id, kBody - done);
      done += n;
      if (n == 0) {
        ASSERT_TRUE(sender.sync());
        ASSERT_GT(sender.connection_window(), 0) << "no window for stream " << id;
      }
    }
    client.send(h2::data(id, {}, true));
  }
  for (const auto& [id, done] : sent) {
    ASSERT_TRUE(client.read_stream_end(id));
    EXPECT_EQ(client.body(id), "size=1048576");
  }
  EXPECT_EQ(served->load(), 8);
  EXPECT_TRUE(client.resets().empty());
}

TEST(Http2, BodiesThatWouldPassTheBudgetOfUnfinishedBodiesAreAnswered503) {
  vellgard::testing::CapturedLog log("warn");
  ServerOptions options;
  options.body_budget = 1 << 20;
  auto served = std::make_shared<std::atomic<int>>(0);
  TestServer server(
      [served](Request request) -> asio::awaitable<Response> {
        ++*served;
        Response response;
        response.body = fmt::format("size={}", request.body.size());
        co_return response;
      },
      options);
  namespace h2 = testing::h2;
  h2::Client client(server.port());
  WindowedSender sender(client);
  // Sends n bytes of body, without its end, as flow control allows.
  auto push = [&](std::uint32_t id, std::size_t n) {
    while (n > 0) {
      const std::size_t sent = sender.send_some(id, n);
      n -= sent;
      if (sent == 0 && !sender.sync()) return false;
    }
    return sender.sync();
  };
  for (std::uint32_t id : {1u, 3u}) {
    client.send(h2::request(id, "POST", "/upload", /*end_stream=*/false));
    ASSERT_TRUE(push(id, 600'000));
  }
  client.send(h2::data(3, {}, true));
  ASSERT_TRUE(client.read_stream_end(3));
  ASSERT_EQ(client.of(h2::kHeaders, 3).size(), 1u);
  EXPECT_EQ(client.of(h2::kHeaders, 3)[0].field(":status"), "503");
  client.send(h2::data(1, {}, true));
  ASSERT_TRUE(client.read_stream_end(1));
  EXPECT_EQ(client.body(1), "size=600000");
  // Its share given back, a body of that size fits again.
  client.send(h2::request(5, "POST", "/upload", /*end_stream=*/false));
  ASSERT_TRUE(push(5, 600'000));
  client.send(h2::data(5, {}, true));
  ASSERT_TRUE(client.read_stream_end(5));
  EXPECT_EQ(client.body(5), "size=600000");
  EXPECT_EQ(served->load(), 2);
  EXPECT_TRUE(client.resets().empty());
  EXPECT_EQ(log.lines_with("request body refused with 503: unfinished request bodies would pass 1048576 bytes").size(),
            1u)
      << log.text();
}

TEST(Http2, DataForAStreamTheServerResetStillGivesTheConnectionWindowBack) {
  // A client may have a body in flight for a stream the server has just
  // reset (here for a header list over the limit). The server drops it, but
  // the connection window it took must come back, or the connection would
  // starve.
  TestServer server([](Request request) -> asio::awaitable<Response> {
    Response response;
    response.body = fmt::format("size={}", request.body.size());
    co_return response;
  });
  namespace h2 = testing::h2;
  h2::Client client(server.port());
  std::string block = h2::request_block("POST", "/upload");
  h2::hpack_literal(block, "x", std::string(4'000, 'v'), /*index=*/true);
  block += std::string(20, '\xbe');  // 20 more of it: 80 KB as a header list
  client.send(h2::frame(h2::kHeaders, h2::kEndHeaders, 1, block));
  ASSERT_TRUE(client.read_until([](const h2::Frame& f) { return f.type == h2::kRstStream && f.stream == 1; }));

  WindowedSender sender(client);
  ASSERT_TRUE(sender.send(1, 300'000, 0, /*closed=*/true));
  client.send(h2::request(3, "POST", "/upload", /*end_stream=*/false));
  ASSERT_TRUE(sender.send(3, 100'000));
  ASSERT_TRUE(client.read_stream_end(3));
  EXPECT_EQ(client.body(3), "size=100000");
  EXPECT_TRUE(client.of(h2::kGoaway).empty());
}

}  // namespace
}  // namespace vellgard::platform::net
