// Bad clients never stop the server from serving the others.
#include <curl/curl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "integration/support/support.hpp"

namespace vellgard::testing {
namespace {

const std::string kHealthBody = "{\"service\":\"vellgard\",\"status\":\"healthy\",\"version\":\"0.1.0\"}";

class Robustness : public ::testing::Test {
 protected:
  void expect_still_serving() {
    for (Proto p : {Proto::Http1, Proto::Http2}) {
      auto r = http_get(p, server_.url("/health"));
      EXPECT_EQ(r.status, 200) << proto_name(p) << " " << r.error;
      EXPECT_EQ(r.body, kHealthBody) << proto_name(p);
    }
  }
  TestServer server_;
};

TEST_F(Robustness, GarbageAfterTheHttp2PrefaceEndsOnlyThatConnection) {
  RawClient c(server_.port());
  ASSERT_TRUE(c.send(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string(64, '\xff')));
  EXPECT_TRUE(c.closed_within(3s));
  expect_still_serving();
}

TEST_F(Robustness, OversizedHeadersOverHttp2AreRefused) {
  // The client library will not send a header block over 64 KiB, so the
  // list is made large by many small fields, each counted with its 32-byte
  // share: 2,000 of them come to 80,000 bytes against the 64 KiB limit.
  RequestSpec spec;
  spec.url = server_.url("/health");
  for (int i = 0; i < 2000; ++i) spec.headers.emplace_back(fmt::format("x-h{:04}", i), "a");
  auto r = http_request(Proto::Http2, spec);
  // The server resets the stream at the first field over the limit; curl
  // reports the reset (after retrying a request it thinks never got
  // through) and no reply arrives.
  EXPECT_TRUE(r.curl_code == CURLE_HTTP2_STREAM || r.curl_code == CURLE_RECV_ERROR) << r.curl_code << " " << r.error;
  EXPECT_EQ(r.status, 0);
  expect_still_serving();
}

TEST_F(Robustness, IdleAndHalfSentClientsDoNotBlockOthers) {
  RawClient idle(server_.port());
  RawClient half(server_.port());
  ASSERT_TRUE(half.send("GET /health HTTP/1.1\r\nHost: x\r\n"));
  RawClient half_body(server_.port());
  ASSERT_TRUE(half_body.send("POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{\"a\""));
  expect_still_serving();
  // The half-sent request is still served once it is complete.
  ASSERT_TRUE(half.send("\r\n"));
  EXPECT_NE(half.read_until(kHealthBody, 3s).find(kHealthBody), std::string::npos);
}

TEST_F(Robustness, VanishingClientsDoNotStopServing) {
  for (int i = 0; i < 20; ++i) {
    {
      RawClient c(server_.port());
      c.send("GET /stats HTTP/1.1\r\nHost: x\r\n\r\n");
      c.reset();  // gone before reading the reply
    }
    {
      RawClient c(server_.port());
      c.send("POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\nabc");
      c.close();  // gone mid-body
    }
    {
      RawClient c(server_.port());
      c.send("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
      c.reset();  // gone during the HTTP/2 handshake
    }
  }
  expect_still_serving();
}

// The front end reads the body and marks its broken framing (every kind of
// break is a row of its own table); the chat handler answers with the
// reason behind its own text.
TEST_F(Robustness, ChatBodyWhoseChunkedFramingBreaksIsRefusedWithTheBufferText) {
  RawClient c(server_.port());
  ASSERT_TRUE(c.send("POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                     "Transfer-Encoding: chunked\r\n\r\nzz\r\n"));
  const std::string reply = c.read_until_close(5s);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 Bad Request\r\n")) << reply.substr(0, 200);
  EXPECT_NE(reply.find("\r\ncontent-type: text/plain; charset=utf-8\r\n"), std::string::npos) << reply;
  EXPECT_NE(reply.find("\r\naccess-control-allow-origin: *\r\n"), std::string::npos) << reply;
  EXPECT_NE(reply.find("\r\nconnection: close\r\n"), std::string::npos) << reply;
  EXPECT_TRUE(reply.ends_with("\r\n\r\nFailed to buffer the request body: invalid chunked encoding: bad chunk"))
      << reply;
  expect_still_serving();
}

TEST_F(Robustness, RequestValuesCannotForgeLogLines) {
  LogCapture log;
  const std::string body = "{\"model\":\"m\\nERROR vellgard::server: forged\\r\\u001b[31m\\u0007\","
                           "\"messages\":[{\"role\":\"user\",\"content\":\"hi\"}],\"stream\":false}";
  for (Proto p : {Proto::Http1, Proto::Http2}) {
    (void)http_post_json(p, server_.url("/v1/chat/completions"), body, {{"x-vellgard-bypass", "true"}});
  }
  const auto lines = log.lines_with("Chat completion request");
  ASSERT_EQ(lines.size(), 2u) << log.text();
  for (const auto& line : lines) {
    EXPECT_NE(line.find("model=m\\nERROR vellgard::server: forged\\r\\x1b[31m\\x07, messages=1"), std::string::npos)
        << line;
  }
  EXPECT_EQ(log.lines_with("forged").size(), 2u) << log.text();
}

TEST_F(Robustness, KeepAliveServesSeveralRequestsOnOneConnection) {
  RawClient c(server_.port());
  ASSERT_TRUE(c.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\nGET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n"
                     "OPTIONS /stats HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  const std::string replies = c.read_until_close(3s);
  EXPECT_LT(replies.find(kHealthBody), replies.find("HTTP/1.1 404"));
  EXPECT_LT(replies.find("HTTP/1.1 404"), replies.find("access-control-allow-methods"));
  EXPECT_NE(replies.find(kHealthBody), std::string::npos) << replies;
  EXPECT_NE(replies.find("HTTP/1.1 404"), std::string::npos) << replies;
  EXPECT_NE(replies.find("access-control-allow-methods"), std::string::npos) << replies;
}

}  // namespace
}  // namespace vellgard::testing
