// The time limits on clients, shrunk: silent and stalled clients are closed,
// while work in progress (a handler waiting, a stream relaying, a body
// arriving) is never cut, on both front ends.
#include <gtest/gtest.h>

#include <limits>

#include "platform/net/support.hpp"

namespace vellgard::platform::net {
namespace {

using testing::Event;
using testing::RawClient;
using testing::ScriptedStream;
using testing::TestServer;
namespace asio = boost::asio;
namespace h2 = testing::h2;
using std::chrono::milliseconds;

constexpr milliseconds kLimit{300};
// Work paced this far apart (pieces of a body or of a reply) makes progress
// well within the limits of paced_limits(), whose limits the whole work
// outlasts.
constexpr milliseconds kPace = kLimit / 2;

ServerOptions limits_of(milliseconds limit) {
  ServerOptions options;
  options.limits.request_head = limit;
  options.limits.keep_alive = limit;
  options.limits.body_progress = limit;
  options.limits.send_stall = limit;
  return options;
}

ServerOptions short_limits() { return limits_of(kLimit); }
// Four paces: room for many ticks of the deadline queue between a piece
// and the limit, also in a slow sanitizer build; six pieces still take
// longer than the limit.
ServerOptions paced_limits() { return limits_of(4 * kPace); }

// Large pieces for ever; its destruction (the end of its reply) is told.
class EndlessStream : public BodyStream {
 public:
  explicit EndlessStream(std::shared_ptr<Event> destroyed) : destroyed_(std::move(destroyed)) {}
  ~EndlessStream() override { destroyed_->set(); }
  asio::awaitable<Result<std::optional<std::string>, std::string>> next_chunk() override {
    co_return std::optional<std::string>(std::string(256 * 1024, 'x'));
  }

 private:
  std::shared_ptr<Event> destroyed_;
};

// /slow answers after three times the limit; /stream sends six pieces a
// pace apart; /endless never ends; anything else echoes the body.
struct Fixture {
  std::shared_ptr<std::atomic<int>> served = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<Event> endless_gone = std::make_shared<Event>();

  Handler handler() const {
    auto count = served;
    auto gone = endless_gone;
    return [count, gone](Request request) -> asio::awaitable<Response> {
      ++*count;
      Response response;
      if (request.path() == "/slow") {
        co_await testing::sleep_for(3 * kLimit);
        response.body = std::string("slow done");
      } else if (request.path() == "/stream") {
        ScriptedStream::Script script;
        script.chunks = 6;
        script.delay = kPace;
        response.body = std::make_unique<ScriptedStream>(script);
      } else if (request.path() == "/endless") {
        response.body = std::make_unique<EndlessStream>(gone);
      } else {
        response.body = "got " + request.body;
      }
      co_return response;
    };
  }
};

TEST(Limits, SilentAndStalledHttp1ClientsAreClosed) {
  struct Case {
    const char* name;
    std::string sent;
    bool answered;  // one complete request is answered before the silence
  };
  const Case cases[] = {
      {"no byte at all", "", false},
      {"half the HTTP/2 preface", "PRI * HTTP/2.0\r\n", false},
      {"half a request head", "GET / HTTP/1.1\r\nHost:", false},
      {"a body that stops arriving", "POST / HTTP/1.1\r\nContent-Length: 100\r\n\r\nabc", false},
      {"idle after a reply", "GET / HTTP/1.1\r\n\r\n", true},
      {"idle after a reply, then half a head", "GET / HTTP/1.1\r\n\r\nGET / HT", true},
  };
  Fixture f;
  TestServer server(f.handler(), short_limits());
  int answered = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server.port());
    client.send(c.sent);
    if (c.answered) {
      ++answered;
      EXPECT_EQ(client.read_response().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    }
    EXPECT_TRUE(client.closed_by_server());
    EXPECT_EQ(client.buffer(), "");
  }
  EXPECT_EQ(f.served->load(), answered);
}

TEST(Limits, Http2ConnectionWithoutStreamsIsToldGoawayThenClosed) {
  Fixture f;
  TestServer server(f.handler(), short_limits());
  for (bool after_a_request : {false, true}) {
    SCOPED_TRACE(after_a_request ? "after a request" : "no request");
    h2::Client client(server.port());
    if (after_a_request) {
      client.send(h2::get_request(1, "/a"));
      ASSERT_TRUE(client.read_stream_end(1));
      EXPECT_EQ(client.body(1), "got ");
    }
    ASSERT_TRUE(client.read_until([](const h2::Frame& fr) { return fr.type == h2::kGoaway; }));
    const auto& goaway = client.frames().back();
    EXPECT_EQ(goaway.u32(0) & 0x7fffffffu, after_a_request ? 1u : 0u);  // the last stream served
    EXPECT_EQ(goaway.u32(4), static_cast<std::uint32_t>(NGHTTP2_NO_ERROR));
    EXPECT_FALSE(client.next().has_value());
    EXPECT_TRUE(client.raw().saw_end());
  }
}

TEST(Limits, Http2StalledRequestCostsItsStreamOrWhileItsHeadIsOpenItsConnection) {
  Fixture f;
  TestServer server(f.handler(), short_limits());

  // A body that stops arriving: that stream is reset; the stream beside it,
  // whose handler takes longer than the limit, is answered.
  h2::Client client(server.port());
  client.send(h2::request(1, "POST", "/upload", /*end_stream=*/false) + h2::data(1, "abc", false) +
              h2::get_request(3, "/slow"));
  ASSERT_TRUE(client.read_stream_end(1));
  ASSERT_TRUE(client.read_stream_end(3));
  EXPECT_EQ(client.resets(), (h2::Resets{{1, NGHTTP2_CANCEL}}));
  EXPECT_EQ(client.body(3), "slow done");
  EXPECT_TRUE(client.of(h2::kGoaway).empty());

  // A header block left open: nothing else can use the connection.
  h2::Client half(server.port());
  half.send(h2::frame(h2::kHeaders, h2::kEndStream, 1, h2::request_block("GET", "/never")));
  EXPECT_FALSE(half.read_until([](const h2::Frame&) { return false; }));
  EXPECT_TRUE(half.raw().saw_end());
  EXPECT_TRUE(half.of(h2::kHeaders).empty());

  EXPECT_EQ(f.served->load(), 1);
}

TEST(Limits, ClientThatTakesNoneOfAReplyIsClosed) {
  Fixture f;
  TestServer server(f.handler(), short_limits());
  {
    SCOPED_TRACE("HTTP/1.1");
    RawClient client(server.port());
    client.send("GET /endless HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(f.endless_gone->wait());
    client.drain();
    EXPECT_TRUE(client.saw_end());
  }
  // HTTP/2: one client reads nothing off its socket though its windows are
  // wide open; the other gives no window for the reply.
  for (bool windows_open : {true, false}) {
    SCOPED_TRACE(windows_open ? "HTTP/2, not reading" : "HTTP/2, no window");
    Fixture g;
    TestServer h2_server(g.handler(), short_limits());
    h2::Client client(h2_server.port(), false);
    std::string start = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
    if (windows_open) {
      constexpr std::uint32_t kMaxWindow = std::numeric_limits<std::int32_t>::max();
      start += h2::settings({{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kMaxWindow}});
      start += h2::window_update(0, kMaxWindow - 65'535);
    } else {
      start += h2::settings({});
    }
    client.send(start + h2::get_request(1, "/endless"));
    EXPECT_TRUE(g.endless_gone->wait());
    client.raw().drain();
    EXPECT_TRUE(client.raw().saw_end());
  }
}

TEST(Limits, WorkInProgressIsNeverCut) {
  // Each outlasts the limits: a handler waiting, a reply whose pieces come
  // a pace apart, a body arriving in pieces a pace apart.
  Fixture f;
  const ServerOptions options = paced_limits();
  ASSERT_GT(6 * kPace, options.limits.body_progress);
  ASSERT_GT(3 * kLimit, options.limits.keep_alive);
  TestServer server(f.handler(), options);
  constexpr int kPieces = 6;
  const std::string piece = "0123456789";
  std::string body;
  for (int i = 0; i < kPieces; ++i) body += piece;
  std::string chunks;
  for (int i = 1; i <= kPieces; ++i) chunks += fmt::format("chunk-{}", i);

  {
    SCOPED_TRACE("HTTP/1.1");
    RawClient slow(server.port());
    slow.send("GET /slow HTTP/1.1\r\n\r\n");
    RawClient stream(server.port());
    stream.send("GET /stream HTTP/1.1\r\n\r\n");
    RawClient upload(server.port());
    upload.send(fmt::format("POST /upload HTTP/1.1\r\nContent-Length: {}\r\n\r\n", body.size()));
    for (int i = 0; i < kPieces; ++i) {
      std::this_thread::sleep_for(kPace);
      upload.send(piece);
    }
    std::string uploaded = upload.read_response();
    EXPECT_EQ(uploaded.substr(uploaded.find("\r\n\r\n") + 4), "got " + body) << uploaded;
    std::string slept = slow.read_response();
    EXPECT_EQ(slept.substr(slept.find("\r\n\r\n") + 4), "slow done") << slept;
    ASSERT_TRUE(stream.read_until("\r\n0\r\n\r\n")) << stream.buffer();
    for (int i = 1; i <= kPieces; ++i) {
      EXPECT_NE(stream.buffer().find(fmt::format("7\r\nchunk-{}\r\n", i)), std::string::npos) << stream.buffer();
    }
  }
  {
    SCOPED_TRACE("HTTP/2, all on one connection");
    h2::Client client(server.port());
    client.send(h2::get_request(1, "/slow") + h2::get_request(3, "/stream") +
                h2::request(5, "POST", "/upload", /*end_stream=*/false));
    for (int i = 0; i < kPieces; ++i) {
      std::this_thread::sleep_for(kPace);
      client.send(h2::data(5, piece, i + 1 == kPieces));
    }
    for (std::uint32_t id : {1u, 3u, 5u}) ASSERT_TRUE(client.read_stream_end(id));
    EXPECT_EQ(client.body(1), "slow done");
    EXPECT_EQ(client.body(3), chunks);
    EXPECT_EQ(client.body(5), "got " + body);
    EXPECT_EQ(client.resets(), h2::Resets{});
    EXPECT_TRUE(client.of(h2::kGoaway).empty());
  }
  EXPECT_EQ(f.served->load(), 6);
}

}  // namespace
}  // namespace vellgard::platform::net
