#include <poll.h>

#include <gtest/gtest.h>

#include "common/log_capture.hpp"
#include "platform/net/support.hpp"
#include "platform/net/server/thrown.hpp"

namespace vellgard::platform::net {
namespace {

using testing::RawClient;
using testing::ScriptedStream;
using testing::TestServer;
namespace asio = boost::asio;

// Echoes what the front end made of the request; /stream answers with the
// scripted stream.
struct EchoHandler {
  std::shared_ptr<ScriptedStream::Script> script = std::make_shared<ScriptedStream::Script>();

  Handler handler() const {
    auto s = script;
    return [s](Request request) -> asio::awaitable<Response> {
      Response response;
      if (request.path() == "/stream") {
        response.headers.add("content-type", "text/event-stream");
        response.body = std::make_unique<ScriptedStream>(*s);
        co_return response;
      }
      response.headers.add("Content-Type", "text/plain");
      response.headers.add("x-too-large", request.body_too_large ? "true" : "false");
      std::string headers;
      for (const auto& [name, value] : request.headers.entries) headers += fmt::format("{}={};", name, value);
      response.body = fmt::format("{} {} [{}] {}", request.method, request.target, headers, request.body);
      co_return response;
    };
  }
};

std::string body_of(const std::string& response) { return response.substr(response.find("\r\n\r\n") + 4); }

// "h0: v\r\nh1: v\r\n..." with `count` fields.
std::string many_headers(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += fmt::format("h{}: v\r\n", i);
  return out;
}

TEST(Http1, KeepAliveAndPipelinedRequestsAreAnsweredInOrder) {
  EchoHandler echo;
  TestServer server(echo.handler());
  RawClient client(server.port());

  client.send("GET /a?x=1 HTTP/1.1\r\nHost: h\r\nX-Mixed-Case: V\r\n\r\n");
  std::string first = client.read_response();
  EXPECT_EQ(first.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << first;
  EXPECT_NE(first.find("content-type: text/plain\r\n"), std::string::npos) << first;
  EXPECT_EQ(body_of(first), "GET /a?x=1 [host=h;x-mixed-case=V;] ");

  // Three requests in one write, one of them with a chunked body.
  client.send(
      "POST /b HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello"
      "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"
      "DELETE /d HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(body_of(client.read_response()), "POST /b [host=h;content-length=5;] hello");
  EXPECT_EQ(body_of(client.read_response()), "POST /c [host=h;transfer-encoding=chunked;] abcde");
  EXPECT_EQ(body_of(client.read_response()), "DELETE /d [host=h;] ");

  // A request of exactly 4 KiB (what the server's read between requests
  // has room for) with another behind it in the same write: the read that
  // took the first found the socket not yet empty, and the second is still
  // answered.
  const std::string head = "POST /e HTTP/1.1\r\nHost: h\r\nContent-Length: 4045\r\n\r\n";
  const std::string full = head + std::string(4096 - head.size(), 'x');
  ASSERT_EQ(full.size(), 4096u);
  client.send(full + "GET /f HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(body_of(client.read_response()).substr(0, 40), "POST /e [host=h;content-length=4045;] xx");
  EXPECT_EQ(body_of(client.read_response()), "GET /f [host=h;] ");

  client.send("GET /last HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  std::string last = client.read_response();
  EXPECT_NE(last.find("connection: close\r\n"), std::string::npos) << last;
  EXPECT_TRUE(client.closed_by_server());
}

// The watch on the client ends with its exchange without an exception (one
// per request would cost more than the rest of a small exchange).
TEST(Http1, KeepAliveExchangesThrowNothing) {
  EchoHandler echo;
  TestServer server(echo.handler());
  RawClient client(server.port());
  constexpr int kRequests = 20;
  const std::uint64_t before = testing::exceptions_thrown();
  for (int i = 0; i < kRequests; ++i) {
    client.send("POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nhi");
    std::string response = client.read_response();
    ASSERT_EQ(body_of(response), "POST /a [host=h;content-length=2;] hi") << response;
  }
  EXPECT_EQ(testing::exceptions_thrown() - before, 0u);
}

// Answers with what the front end said of the body, counting the requests:
// "error=<why> size=<bytes>", or with `whole` "error=<why> too_large=<yes|no>
// body=<bytes>".
struct BodyReport {
  bool whole = false;
  std::shared_ptr<std::atomic<int>> served = std::make_shared<std::atomic<int>>(0);
  Handler handler() const {
    auto count = served;
    return [count, whole = whole](Request request) -> asio::awaitable<Response> {
      ++*count;
      Response response;
      response.body = whole ? fmt::format("error={} too_large={} body={}", request.body_error,
                                          request.body_too_large ? "yes" : "no", request.body)
                            : fmt::format("error={} size={}", request.body_error, request.body.size());
      co_return response;
    };
  }
};

const std::string kChunkedHead = "POST /up HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";

// How the front end answers one malformed or hostile client.
struct HostileCase {
  std::string name;
  std::string bytes;        // all the client sends
  std::string status_line;  // the reply's first line
  // What the handler was given, as BodyReport (whole) tells it; nothing when
  // the front end answers on its own and the handler never runs.
  std::optional<std::string> handed_over;
  // The reply says so and the server ends the connection, after which
  // nothing more arrives; otherwise the next request on it is served.
  bool closes;
};

void PrintTo(const HostileCase& c, std::ostream* out) { *out << c.name; }

// A request that follows a refused one in the same write: served, it
// would be a request smuggled past whatever is in front of the proxy.
const std::string kSmuggled = "GET /smuggled HTTP/1.1\r\nHost: h\r\n\r\n";

std::string post_with(std::string_view fields, std::string_view rest) {
  return fmt::format("POST / HTTP/1.1\r\nHost: h\r\n{}\r\n{}", fields, rest);
}

// The table's server takes bodies of up to this many bytes.
constexpr std::size_t kTableBodyLimit = 16;

std::vector<HostileCase> hostile_cases() {
  const std::string k400 = "HTTP/1.1 400 Bad Request";
  const std::string k431 = "HTTP/1.1 431 Request Header Fields Too Large";
  const std::string k200 = "HTTP/1.1 200 OK";
  const std::string kBadChunk = "error=invalid chunked encoding: bad chunk too_large=no body=";
  const std::string kLongLine = "error=chunk-size line longer than 4096 bytes too_large=no body=";
  return {
      // Heads the parser refuses.
      {"OneWordRequestLine", "GARBAGE\r\n\r\n", k400, std::nullopt, true},
      {"BinaryRequestLine", "\x16\x03\x01 definitely not http\r\n\r\n", k400, std::nullopt, true},
      {"VersionWithoutItsMinorDigit", "GET / HTTP/9\r\n\r\n", k400, std::nullopt, true},
      {"VersionNeitherOneZeroNorOneOne", "GET /health HTTP/9.9\r\n\r\n", k400, std::nullopt, true},
      {"BlankInAFieldName", "GET / HTTP/1.1\r\nX A: b\r\n\r\n", k400, std::nullopt, true},
      {"ControlByteInAValue", "GET / HTTP/1.1\r\nX-A: b\x01"
                              "c\r\n\r\n",
       k400, std::nullopt, true},
      {"BareLineFeedInAValue", "GET / HTTP/1.1\r\nX-A: b\nc\r\n\r\n", k400, std::nullopt, true},
      {"ContentLengthNotANumber", post_with("Content-Length: abc\r\n", ""), k400, std::nullopt, true},
      {"TwoContentLengths", post_with("Content-Length: 1\r\nContent-Length: 2\r\n", "ab"), k400, std::nullopt, true},
      // The refusal is sent while the client is still sending: the server
      // reads on after it, so the rest is taken and the refusal is not lost
      // to a reset.
      {"OversizedHeader", "GET / HTTP/1.1\r\nX-Big: " + std::string(100 * 1024, 'a') + "\r\n\r\n", k431, std::nullopt,
       true},
      {"TooManySmallHeaders", "GET / HTTP/1.1\r\n" + many_headers(12'000) + "\r\n", k431, std::nullopt, true},

      // Transfer codings that leave the body's end unknown, and two framings
      // of one body: read as "no body", what follows would be served as the
      // next request.
      {"CodingGzip", post_with("Transfer-Encoding: gzip\r\n", kSmuggled), k400, std::nullopt, true},
      {"CodingIdentity", post_with("Transfer-Encoding: identity\r\n", kSmuggled), k400, std::nullopt, true},
      {"ChunkedThenGzip", post_with("Transfer-Encoding: chunked, gzip\r\n", kSmuggled), k400, std::nullopt, true},
      {"ChunkedThenGzipInTwoFields", post_with("Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n", kSmuggled),
       k400, std::nullopt, true},
      {"CodingThatOnlyContainsChunked", post_with("Transfer-Encoding: xchunked\r\n", kSmuggled), k400, std::nullopt,
       true},
      {"EmptyTransferEncoding", post_with("Transfer-Encoding: \r\n", kSmuggled), k400, std::nullopt, true},
      {"GzipWithContentLength", post_with("Transfer-Encoding: gzip\r\nContent-Length: 37\r\n", kSmuggled), k400,
       std::nullopt, true},
      {"ContentLengthWithGzip", post_with("Content-Length: 37\r\nTransfer-Encoding: gzip\r\n", kSmuggled), k400,
       std::nullopt, true},
      {"ChunkedWithContentLength", post_with("Transfer-Encoding: chunked\r\nContent-Length: 37\r\n", kSmuggled), k400,
       std::nullopt, true},
      {"ContentLengthWithChunked", post_with("Content-Length: 37\r\nTransfer-Encoding: chunked\r\n", kSmuggled), k400,
       std::nullopt, true},
      // Codings that do end in chunked are read as chunked.
      {"CodingsEndingInChunked", post_with("Transfer-Encoding: gzip, CHUNKED\r\n", "1\r\nx\r\n0\r\n\r\n"), k200,
       "error= too_large=no body=x", false},

      // Bodies over the limit reach the handler flagged, with what fitted.
      {"BodyAtTheLimit", post_with("Content-Length: 16\r\n", "0123456789abcdef"), k200,
       "error= too_large=no body=0123456789abcdef", false},
      {"BodyOverTheLimitByContentLength", post_with("Content-Length: 17\r\n", "0123456789abcdefg"), k200,
       "error= too_large=yes body=", true},
      {"BodyOverTheLimitWhileReadingChunks",
       kChunkedHead + "10\r\n0123456789abcdef\r\n1\r\nX\r\n0\r\n\r\n", k200,
       "error= too_large=yes body=0123456789abcdef", true},

      // Bodies whose chunked framing breaks reach the handler marked, with
      // what was read before the break.
      {"ChunkSizeNotHex", kChunkedHead + "zz\r\n", k200, kBadChunk, true},
      {"ChunkLongerThanItsSize", kChunkedHead + "5\r\nhelloXX\r\n", k200, kBadChunk + "hello", true},
      {"EmptyChunkExtensionName", kChunkedHead + "5;=\r\nhello\r\n", k200,
       "error=invalid chunked encoding: bad chunk extension too_large=no body=", true},
      {"TrailerLineWithoutAColon", kChunkedHead + "5\r\nhello\r\n0\r\nno colon\r\n\r\n", k200,
       "error=invalid chunked encoding: bad field too_large=no body=hello", true},
      {"ChunkLineOverItsBoundArrivingWhole", kChunkedHead + "1;" + std::string(5000, 'e') + "\r\nX\r\n0\r\n\r\n", k200,
       kLongLine, true},
      {"ChunkLineOverItsBoundUnfinished", kChunkedHead + "1;" + std::string(8 * 1024, 'e'), k200, kLongLine, true},
      {"TrailerSectionOverItsBoundUnfinished", kChunkedHead + "0\r\nx-t: " + std::string(70 * 1024, 't'), k200,
       "error=trailer section larger than 65536 bytes too_large=no body=", true},
  };
}

class MalformedOrHostileClient : public ::testing::TestWithParam<HostileCase> {};

TEST_P(MalformedOrHostileClient, IsAnsweredAsItsRowSays) {
  const HostileCase& c = GetParam();
  BodyReport report{.whole = true};
  ServerOptions options;
  options.body_limit = kTableBodyLimit;
  TestServer server(report.handler(), options);

  RawClient client(server.port());
  client.send(c.bytes);
  const std::string reply = client.read_response();
  const std::size_t head_end = reply.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos) << "no reply: " << reply.substr(0, 200);
  const std::string head = reply.substr(0, head_end + 4);
  EXPECT_EQ(head.substr(0, head.find("\r\n")), c.status_line) << head;
  EXPECT_EQ(head.find("\r\nconnection: close\r\n") != std::string::npos, c.closes) << head;
  EXPECT_EQ(body_of(reply), c.handed_over.value_or("")) << head;
  if (c.closes) {
    EXPECT_TRUE(client.closed_by_server());
    EXPECT_EQ(client.buffer(), "") << "after the reply";
    EXPECT_EQ(report.served->load(), c.handed_over ? 1 : 0);
  } else {
    client.send("GET /next HTTP/1.1\r\n\r\n");
    EXPECT_EQ(body_of(client.read_response()), "error= too_large=no body=");
    EXPECT_EQ(report.served->load(), 2);
  }

  // Other clients, of either protocol, are served as before.
  RawClient other(server.port());
  other.send("GET /other HTTP/1.1\r\n\r\n");
  const std::string served = other.read_response();
  EXPECT_EQ(served.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << served;
  EXPECT_EQ(body_of(served), "error= too_large=no body=");
  testing::h2::Client h2c(server.port());
  h2c.send(testing::h2::get_request(1, "/other"));
  ASSERT_TRUE(h2c.read_stream_end(1));
  const auto heads = h2c.of(testing::h2::kHeaders, 1);
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_EQ(heads[0].field(":status"), "200");
  EXPECT_EQ(h2c.body(1), "error= too_large=no body=");
}

INSTANTIATE_TEST_SUITE_P(Http1, MalformedOrHostileClient, ::testing::ValuesIn(hostile_cases()),
                         [](const ::testing::TestParamInfo<HostileCase>& info) { return info.param.name; });

TEST(Http1, ChunkLinesAndTrailersThatNeverEndAreRefusedWithoutHoldingTheirBytes) {
  struct Case {
    const char* name;
    std::string start;  // after the head
    char filler;        // then this, for ever
    std::string reason;
  };
  const std::string line = "chunk-size line longer than 4096 bytes";
  const Case cases[] = {
      {"a chunk extension", "1;ext=", 'a', line},
      {"chunk-size digits", "", '0', line},
      {"a chunk extension after a chunk", "5\r\nhello\r\n1;", 'a', line},
      {"the last chunk's extension", "0;", 'a', line},
      {"a trailer field", "0\r\nx-trailer: ", 'a', "trailer section larger than 65536 bytes"},
  };
  BodyReport report;
  TestServer server(report.handler());
  const std::string filler_block(64 * 1024, 'x');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server.port());
    client.send(kChunkedHead + c.start);
    const std::size_t before = testing::resident_bytes();
    // Up to 64 MiB, until the reply starts to arrive.
    const std::string filler(filler_block.size(), c.filler);
    for (std::size_t sent = 0; sent < (64u << 20); sent += filler.size()) {
      pollfd p{client.fd(), POLLIN, 0};
      if (::poll(&p, 1, 0) > 0) break;
      client.send(filler);
    }
    const std::size_t after = testing::resident_bytes();
    EXPECT_LT(after, before + (8u << 20)) << "grew by " << (after - before) / 1024 << " KiB";
    const std::string response = client.read_response();
    EXPECT_NE(response.find("connection: close\r\n"), std::string::npos) << response.substr(0, 200);
    EXPECT_EQ(body_of(response), "error=" + c.reason + " size=" + (c.start.starts_with("5") ? "5" : "0"));
    EXPECT_TRUE(client.closed_by_server());
  }
  EXPECT_EQ(report.served->load(), 5);

  // Within the bounds, extensions and trailers are taken as before.
  RawClient client(server.port());
  client.send(kChunkedHead + "5;" + std::string(4000, 'e') + "\r\nhello\r\n0\r\nx-t: " + std::string(60'000, 't') +
              "\r\n\r\n");
  EXPECT_EQ(body_of(client.read_response()), "error= size=5");
}

TEST(Http1, AbsoluteFormTargetsAreServedByTheirPathWithTheirAuthorityAsHost) {
  const std::pair<std::string, std::string> cases[] = {
      {"GET http://127.0.0.1:8080/health HTTP/1.1\r\nHost: other\r\n\r\n", "GET /health [host=127.0.0.1:8080;] "},
      {"GET HTTP://h/v1/models?x=1 HTTP/1.1\r\n\r\n", "GET /v1/models?x=1 [host=h;] "},
      {"GET https://h HTTP/1.1\r\n\r\n", "GET / [host=h;] "},
      {"GET http://h?q HTTP/1.1\r\n\r\n", "GET /?q [host=h;] "},
      // Origin form, and targets of other forms, are left as they are.
      {"GET /health HTTP/1.1\r\nHost: h\r\n\r\n", "GET /health [host=h;] "},
      {"GET ftp://h/health HTTP/1.1\r\n\r\n", "GET ftp://h/health [] "},
      {"OPTIONS * HTTP/1.1\r\n\r\n", "OPTIONS * [] "},
  };
  EchoHandler echo;
  TestServer server(echo.handler());
  for (const auto& [request, expected] : cases) {
    SCOPED_TRACE(request);
    RawClient client(server.port());
    client.send(request);
    EXPECT_EQ(body_of(client.read_response()), expected);
  }
}

TEST(Http1, BodiesThatWouldPassTheBudgetOfUnfinishedBodiesAreRefusedWith503) {
  vellgard::testing::CapturedLog log("warn");
  ServerOptions options;
  options.body_budget = 1 << 20;
  BodyReport report;
  TestServer server(report.handler(), options);
  // The 100 Continue tells that the server has taken the head, and so the
  // body's share of the budget.
  auto head = [](std::size_t length, bool expect) {
    return fmt::format("POST /up HTTP/1.1\r\nContent-Length: {}\r\n{}\r\n", length,
                       expect ? "Expect: 100-continue\r\n" : "");
  };
  const std::string body(400'000, 'b');
  RawClient first(server.port());
  RawClient second(server.port());
  for (RawClient* c : {&first, &second}) {
    c->send(head(body.size(), true));
    ASSERT_TRUE(c->read_until("HTTP/1.1 100 Continue\r\n\r\n"));
    c->take(c->buffer().size());
  }
  const std::string chunk = fmt::format("{:x}\r\n{}\r\n", 200'000, std::string(200'000, 'c'));
  for (const std::string& refused : {head(body.size(), false), kChunkedHead + chunk + chunk}) {
    RawClient c(server.port());
    c.send(refused);
    const std::string response = c.read_response();
    EXPECT_EQ(response.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << response.substr(0, 80);
    EXPECT_NE(response.find("connection: close\r\n"), std::string::npos) << response;
    EXPECT_TRUE(c.closed_by_server());
  }
  // A complete body gives its share back: a new one fits again.
  first.send(body);
  EXPECT_EQ(body_of(first.read_response()), "error= size=400000");
  RawClient again(server.port());
  again.send(head(body.size(), false) + body);
  EXPECT_EQ(body_of(again.read_response()), "error= size=400000");
  EXPECT_EQ(report.served->load(), 2);
  EXPECT_EQ(log.lines_with("request body refused with 503: unfinished request bodies would pass 1048576 bytes").size(),
            2u)
      << log.text();
}

TEST(Http1, IdleAndVanishedClientsDoNotStopOthersBeingServed) {
  EchoHandler echo;
  ServerOptions options;
  options.workers = 1;  // everyone shares one loop
  TestServer server(echo.handler(), options);

  RawClient idle(server.port());
  RawClient half_head(server.port());
  half_head.send("GET /x HTTP/1.1\r\nHost:");
  RawClient half_body(server.port());
  half_body.send("POST /x HTTP/1.1\r\nContent-Length: 100\r\n\r\nabc");
  half_body.close();
  {
    RawClient reset(server.port());
    reset.send("GET /x HTTP/1.1\r\n");
    reset.reset();
  }

  RawClient client(server.port());
  client.send("GET /fine HTTP/1.1\r\n\r\n");
  EXPECT_EQ(body_of(client.read_response()), "GET /fine [] ");
}

TEST(Http1, StreamedBodyArrivesChunkByChunk) {
  EchoHandler echo;
  echo.script->chunks = 3;
  echo.script->gated = true;
  TestServer server(echo.handler());
  RawClient client(server.port());
  client.send("GET /stream HTTP/1.1\r\n\r\n");

  ASSERT_TRUE(client.read_until("\r\n\r\n"));
  EXPECT_NE(client.buffer().find("transfer-encoding: chunked\r\n"), std::string::npos);
  for (int i = 1; i <= 3; ++i) {
    // The next chunk is produced only once this one has been seen here.
    ASSERT_TRUE(client.read_until(fmt::format("7\r\nchunk-{}\r\n", i))) << client.buffer();
    echo.script->released->store(i);
  }
  ASSERT_TRUE(client.read_until("\r\n0\r\n\r\n"));
  // The connection stays usable after the stream.
  client.buffer().clear();
  client.send("GET /next HTTP/1.1\r\n\r\n");
  EXPECT_EQ(body_of(client.read_response()), "GET /next [] ");
}

TEST(Http1, StreamErrorClosesTheConnectionWithoutTheFinalChunk) {
  EchoHandler echo;
  echo.script->chunks = 5;
  echo.script->fail_after = 2;
  TestServer server(echo.handler());
  RawClient client(server.port());
  client.send("GET /stream HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(client.closed_by_server());
  EXPECT_NE(client.buffer().find("7\r\nchunk-2\r\n"), std::string::npos) << client.buffer();
  EXPECT_EQ(client.buffer().find("\r\n0\r\n\r\n"), std::string::npos) << client.buffer();
}

// A stream whose first piece (or end, or failure) is there when the head is
// sent: the head goes out with it, and the bytes are those of a head sent
// on its own.
TEST(Http1, StreamReadyWhenTheHeadIsSentKeepsItsBytes) {
  struct Case {
    const char* name;
    int chunks;
    int fail_after;
    bool http10;
    std::string body;  // what follows the head
    bool closed;
  };
  const Case cases[] = {
      {"two pieces", 2, -1, false, "7\r\nchunk-1\r\n7\r\nchunk-2\r\n0\r\n\r\n", false},
      {"ends at once", 0, -1, false, "0\r\n\r\n", false},
      {"fails at once", 1, 0, false, "", true},
      {"HTTP/1.0, raw", 1, -1, true, "chunk-1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EchoHandler echo;
    echo.script->chunks = c.chunks;
    echo.script->fail_after = c.fail_after;
    echo.script->ready = true;
    TestServer server(echo.handler());
    RawClient client(server.port());
    client.send(c.http10 ? "GET /stream HTTP/1.0\r\n\r\n" : "GET /stream HTTP/1.1\r\n\r\n");
    if (c.closed) {
      EXPECT_TRUE(client.closed_by_server());
    } else {
      ASSERT_TRUE(client.read_until("0\r\n\r\n")) << client.buffer();
    }
    const std::string& got = client.buffer();
    ASSERT_NE(got.find("\r\n\r\n"), std::string::npos) << "no head: " << got;
    EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 200");
    EXPECT_EQ(got.find("transfer-encoding: chunked") != std::string::npos, !c.http10) << got;
    EXPECT_EQ(body_of(got), c.body);
  }
}

TEST(Http1, ClientGoingAwayDuringAStreamDestroysTheBodyStream) {
  EchoHandler echo;
  echo.script->chunks = 5;
  echo.script->hang_after = 1;  // then waits for a piece that never comes
  TestServer server(echo.handler());
  {
    RawClient client(server.port());
    client.send("GET /stream HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(client.read_until("chunk-1\r\n"));
    EXPECT_FALSE(echo.script->destroyed->is_set());
  }
  EXPECT_TRUE(echo.script->destroyed->wait());
}

TEST(Http1, ManyHeadersWithinTheLimitAreAllKept) {
  std::shared_ptr<std::atomic<std::size_t>> seen = std::make_shared<std::atomic<std::size_t>>(0);
  TestServer server([seen](Request request) -> asio::awaitable<Response> {
    seen->store(request.headers.entries.size());
    Response response;
    response.body = std::string("ok");
    co_return response;
  });
  RawClient client(server.port());
  client.send("GET / HTTP/1.1\r\n" + many_headers(5'000) + "\r\n");
  EXPECT_EQ(client.read_response().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_EQ(seen->load(), 5'000u);
}

TEST(Http1, StreamedBodyToAnHttp10ClientIsSentRawAndEndsWithTheConnection) {
  // An HTTP/1.0 client does not know chunked framing: the body goes as it
  // is and its end is the end of the connection.
  EchoHandler echo;
  echo.script->chunks = 3;
  TestServer server(echo.handler());
  RawClient client(server.port());
  client.send("GET /stream HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(client.closed_by_server());
  const std::string& all = client.buffer();
  EXPECT_EQ(all.find("transfer-encoding"), std::string::npos) << all;
  EXPECT_NE(all.find("connection: close\r\n"), std::string::npos) << all;
  EXPECT_EQ(body_of(all), "chunk-1chunk-2chunk-3");
}

TEST(Http1, ClientThatStopsReadingALargeReplyHoldsOnlyItsOwnConnection) {
  const std::string big(32 * 1024 * 1024, 'x');
  ServerOptions one_worker;
  one_worker.workers = 1;
  TestServer server(
      [&big](Request request) -> asio::awaitable<Response> {
        Response response;
        response.body = request.path() == "/big" ? big : std::string("small");
        co_return response;
      },
      one_worker);
  RawClient stalled(server.port());
  stalled.send("GET /big HTTP/1.1\r\n\r\n");
  RawClient other(server.port());
  for (int i = 0; i < 3; ++i) {
    other.send("GET /small HTTP/1.1\r\n\r\n");
    EXPECT_EQ(body_of(other.read_response()), "small");
  }
  stalled.reset();
  RawClient after(server.port());
  after.send("GET /small HTTP/1.1\r\n\r\n");
  EXPECT_EQ(body_of(after.read_response()), "small");
}

TEST(Http1, Http10ClientsKeepTheConnectionOnlyWhenTheyAskAndTheBodyAllows) {
  EchoHandler echo;
  echo.script->chunks = 2;
  TestServer server(echo.handler());
  struct Case {
    const char* name;
    const char* request;
    const char* connection;  // the reply's connection field
    bool kept;
  };
  const Case cases[] = {
      {"keep-alive asked", "GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "connection: keep-alive\r\n", true},
      {"keep-alive asked in capitals", "GET /a HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n",
       "connection: keep-alive\r\n", true},
      {"not asked", "GET /a HTTP/1.0\r\n\r\n", "connection: close\r\n", false},
      // Without chunked framing only the end of the connection ends a streamed body.
      {"keep-alive asked, streamed body", "GET /stream HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "connection: close\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server.port());
    client.send(c.request);
    if (!c.kept) {
      EXPECT_TRUE(client.closed_by_server());
      const std::string& all = client.buffer();
      EXPECT_NE(all.find(c.connection), std::string::npos) << all;
      EXPECT_EQ(all.find("keep-alive"), std::string::npos) << all;
      continue;
    }
    std::string first = client.read_response();
    EXPECT_EQ(first.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << first;
    EXPECT_NE(first.find(c.connection), std::string::npos) << first;
    EXPECT_NE(first.find("content-length: "), std::string::npos) << first;
    client.send("GET /b HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    std::string second = client.read_response();
    EXPECT_EQ(body_of(second), "GET /b [connection=keep-alive;] ") << second;
  }
}

}  // namespace
}  // namespace vellgard::platform::net
