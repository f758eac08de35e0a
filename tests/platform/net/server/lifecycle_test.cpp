// How a request's work begins and ends on both front ends: a client that
// leaves, a server that stops, a handler that fails, replies that carry no
// body.
#include <gtest/gtest.h>

#include <stdexcept>

#include "common/log_capture.hpp"
#include "platform/net/support.hpp"

namespace vellgard::platform::net {
namespace {

using testing::Event;
using testing::RawClient;
using testing::ScriptedStream;
using testing::SetOnExit;
using testing::TestServer;
using testing::WaitingHandler;
namespace asio = boost::asio;
namespace h2 = testing::h2;

enum class Protocol { Http1, Http2 };
using Clock = std::chrono::steady_clock;

// The log lines of the server's errors and warnings for one test (the
// process's one capture).
struct CapturedLog : vellgard::testing::CapturedLog {
  CapturedLog() : vellgard::testing::CapturedLog("warn") {}
  std::string take() { return text(); }
};

int count(const std::string& text, std::string_view needle) {
  int n = 0;
  for (std::size_t pos = 0; (pos = text.find(needle, pos)) != std::string::npos; pos += needle.size()) ++n;
  return n;
}

const char* name_of(Protocol p) { return p == Protocol::Http1 ? "HTTP/1.1" : "HTTP/2"; }

TEST(Lifecycle, ClientLeavingCancelsItsHandlerAtOnce) {
  enum class Leave { Close, Reset, WithTheRequest };  // the last: the close comes in the request's segment
  struct Case {
    Protocol protocol;
    Leave leave;
  };
  const Case cases[] = {{Protocol::Http1, Leave::Close}, {Protocol::Http1, Leave::Reset},
                        {Protocol::Http1, Leave::WithTheRequest}, {Protocol::Http2, Leave::Close},
                        {Protocol::Http2, Leave::Reset}};
  const char* const leave_names[] = {"close", "reset", "close with the request"};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", name_of(c.protocol), leave_names[static_cast<int>(c.leave)]));
    WaitingHandler waiting;
    TestServer server(waiting.handler());
    const bool reset = c.leave == Leave::Reset;
    // When the client left: once its handler runs when the close came with
    // the request.
    Clock::time_point left;
    if (c.protocol == Protocol::Http1) {
      RawClient client(server.port());
      const std::string request = "GET /wait HTTP/1.1\r\nHost: h\r\n\r\n";
      if (c.leave == Leave::WithTheRequest) {
        // A request answered first: the connection has been read up to
        // date, so that only the readiness of the second request's segment
        // can tell of the close.
        client.send("GET /now HTTP/1.1\r\nHost: h\r\n\r\n");
        ASSERT_NE(client.read_response().find("200"), std::string::npos);
        client.send_and_close(request);
        ASSERT_TRUE(waiting.started->wait());
        left = Clock::now();
      } else {
        client.send(request);
        ASSERT_TRUE(waiting.started->wait());
        left = Clock::now();
        reset ? client.reset() : client.close();
      }
    } else {
      h2::Client client(server.port());
      client.send(h2::get_request(1, "/wait"));
      ASSERT_TRUE(waiting.started->wait());
      // Everything the server sent is read first, so that closing sends an
      // orderly end of input and not a reset.
      ASSERT_TRUE(client.read_until([](const h2::Frame& f) { return f.type == h2::kSettings && (f.flags & h2::kAck); }));
      left = Clock::now();
      reset ? client.raw().reset() : client.raw().close();
    }
    ASSERT_TRUE(waiting.cancelled->wait());
    EXPECT_LT(Clock::now() - left, std::chrono::milliseconds(100));
  }
}

TEST(Lifecycle, StopDestroysEachConnectionOnItsOwnWorker) {
  // Per connection: the thread its handler ran on, and the thread where
  // what it left (the handler's frame, the reply's body stream) went away.
  struct Probe {
    std::shared_ptr<Event> handled = std::make_shared<Event>();
    std::shared_ptr<Event> gone = std::make_shared<Event>();
  };
  CapturedLog captured;
  Probe waiting_h1, streaming_h1, waiting_h2, streaming_h2;
  auto probe_for = [&](std::string_view target) -> Probe* {
    if (target == "/wait/1") return &waiting_h1;
    if (target == "/stream/1") return &streaming_h1;
    if (target == "/wait/2") return &waiting_h2;
    if (target == "/stream/2") return &streaming_h2;
    return nullptr;
  };
  ServerOptions options;
  options.workers = 2;
  TestServer server(
      [probe_for](Request request) -> asio::awaitable<Response> {
        Probe* probe = probe_for(request.target);
        if (probe == nullptr) throw std::runtime_error("unknown target");
        probe->handled->set();
        Response response;
        if (request.target.starts_with("/stream")) {
          ScriptedStream::Script script;
          script.hang_after = 0;  // the first piece never comes
          script.destroyed = probe->gone;
          response.body = std::make_unique<ScriptedStream>(script);
          co_return response;
        }
        SetOnExit on_exit{probe->gone};
        co_await testing::sleep_for(std::chrono::hours(1));
        co_return response;
      },
      options);

  RawClient wait1(server.port());
  wait1.send("GET /wait/1 HTTP/1.1\r\n\r\n");
  RawClient stream1(server.port());
  stream1.send("GET /stream/1 HTTP/1.1\r\n\r\n");
  h2::Client wait2(server.port());
  wait2.send(h2::get_request(1, "/wait/2"));
  h2::Client stream2(server.port());
  stream2.send(h2::get_request(1, "/stream/2"));

  ASSERT_TRUE(waiting_h1.handled->wait());
  ASSERT_TRUE(waiting_h2.handled->wait());
  // The streamed replies' heads are out: their bodies are pending.
  ASSERT_TRUE(stream1.read_until("\r\n\r\n"));
  ASSERT_TRUE(stream2.read_until([](const h2::Frame& f) { return f.type == h2::kHeaders && f.stream == 1; }));

  server.stop();
  for (Probe* p : {&waiting_h1, &streaming_h1, &waiting_h2, &streaming_h2}) {
    ASSERT_TRUE(p->gone->is_set());
    EXPECT_NE(p->handled->setter(), std::this_thread::get_id());
    EXPECT_EQ(p->gone->setter(), p->handled->setter());
  }
  // Work cancelled by the stop did not fail: nothing is reported.
  EXPECT_EQ(captured.take(), "");
}

Handler failing_handler(std::shared_ptr<std::atomic<int>> served) {
  return [served](Request request) -> asio::awaitable<Response> {
    if (request.path() == "/throw") throw std::runtime_error("handler failed");
    ++*served;
    Response response;
    response.body = std::string("ok");
    co_return response;
  };
}

TEST(Lifecycle, HandlerThatThrowsCostsOnlyItsOwnRequest) {
  CapturedLog captured;
  auto served = std::make_shared<std::atomic<int>>(0);
  TestServer server(failing_handler(served));

  // HTTP/1.1: a 500, and the request pipelined behind it is answered on the
  // same connection.
  RawClient client(server.port());
  client.send("GET /throw HTTP/1.1\r\nHost: h\r\n\r\nGET /ok HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string failed = client.read_response();
  EXPECT_EQ(failed.rfind("HTTP/1.1 500 Internal Server Error\r\n", 0), 0u) << failed;
  EXPECT_NE(failed.find("content-length: 0\r\n"), std::string::npos) << failed;
  EXPECT_EQ(failed.find("connection: close"), std::string::npos) << failed;
  std::string next = client.read_response();
  EXPECT_EQ(next.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << next;
  EXPECT_EQ(next.substr(next.find("\r\n\r\n") + 4), "ok");

  // HTTP/2: that stream is reset, the other one answered, the connection kept.
  h2::Client h2c(server.port());
  h2c.send(h2::get_request(1, "/throw") + h2::get_request(3, "/ok"));
  ASSERT_TRUE(h2c.read_stream_end(1));
  ASSERT_TRUE(h2c.read_stream_end(3));
  EXPECT_EQ(h2c.resets(), (h2::Resets{{1, NGHTTP2_INTERNAL_ERROR}}));
  EXPECT_EQ(h2c.body(3), "ok");
  EXPECT_TRUE(h2c.of(h2::kGoaway).empty());
  h2c.send(h2::get_request(5, "/ok"));
  ASSERT_TRUE(h2c.read_stream_end(5));
  EXPECT_EQ(h2c.body(5), "ok");

  EXPECT_EQ(served->load(), 3);
  server.stop();
  EXPECT_EQ(count(captured.take(), "handler error: handler failed"), 2);
}

TEST(Lifecycle, RepliesThatCarryNoBodySendNoneAndNeverPullTheirStream) {
  // The stream has its one piece ready at once, so pulling it would not
  // even suspend.
  ScriptedStream::Script script;
  script.chunks = 1;
  TestServer server([script](Request request) -> asio::awaitable<Response> {
    Response response;
    if (request.path() == "/next") {
      response.body = std::string("next");
      co_return response;
    }
    response.status = static_cast<std::uint16_t>(std::stoi(std::string(request.path().substr(1, 3))));
    response.headers.add("x-reply", "yes");
    if (request.path().ends_with("/bytes")) {
      response.body = std::string("body bytes");
    } else {
      response.body = std::make_unique<ScriptedStream>(script);
    }
    co_return response;
  });

  struct Case {
    const char* method;
    const char* path;
  };
  const Case cases[] = {
      {"HEAD", "/200/stream"}, {"GET", "/204/stream"}, {"GET", "/304/stream"},
      {"HEAD", "/200/bytes"},  {"GET", "/204/bytes"},  {"GET", "/304/bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.method, c.path));
    const std::string status(std::string_view(c.path).substr(1, 3));
    const bool streamed = std::string_view(c.path).ends_with("/stream");

    // HTTP/1.1: the head, then at once the next reply on the connection.
    RawClient client(server.port());
    client.send(fmt::format("{} {} HTTP/1.1\r\nHost: h\r\n\r\nGET /next HTTP/1.1\r\nHost: h\r\n\r\n", c.method, c.path));
    ASSERT_TRUE(client.read_until("\r\n\r\nnext"));
    const std::string& all = client.buffer();
    const std::size_t head_end = all.find("\r\n\r\n") + 4;
    const std::string head = all.substr(0, head_end);
    EXPECT_EQ(head.rfind("HTTP/1.1 " + status, 0), 0u) << head;
    EXPECT_NE(head.find("x-reply: yes\r\n"), std::string::npos) << head;
    EXPECT_EQ(head.find("transfer-encoding"), std::string::npos) << head;
    EXPECT_EQ(all.find("HTTP/1.1 200 OK\r\n", head_end), head_end) << all;

    // HTTP/2: HEADERS that end the stream, and no DATA on it.
    h2::Client h2c(server.port());
    h2c.send(h2::request(1, c.method, c.path) + h2::get_request(3, "/next"));
    ASSERT_TRUE(h2c.read_stream_end(1));
    ASSERT_TRUE(h2c.read_stream_end(3));
    auto heads = h2c.of(h2::kHeaders, 1);
    ASSERT_EQ(heads.size(), 1u);
    EXPECT_TRUE(heads[0].end_stream());
    EXPECT_EQ(heads[0].field(":status"), status);
    EXPECT_EQ(heads[0].field("x-reply"), "yes");
    // A HEAD reply tells the length a GET would: none for a stream.
    if (streamed) {
      EXPECT_EQ(heads[0].field("content-length"), std::nullopt);
    }
    EXPECT_TRUE(h2c.of(h2::kData, 1).empty());
    EXPECT_EQ(h2c.resets(), h2::Resets{});
    EXPECT_EQ(h2c.body(3), "next");
  }
  EXPECT_EQ(script.pulls->load(), 0);
}

}  // namespace
}  // namespace vellgard::platform::net
