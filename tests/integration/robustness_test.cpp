// Bad clients never stop the server from serving the others.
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

TEST_F(Robustness, MalformedRequestsAreRefusedAndTheConnectionClosed) {
  for (const char* bytes : {"GARBAGE\r\n\r\n", "GET /health HTTP/9.9\r\n\r\n", "GET /health HTTP/1.1\r\nno colon\r\n\r\n",
                            "\x01\x02\x03\x04\r\n\r\n",
                            "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n"}) {
    SCOPED_TRACE(bytes);
    RawClient c(server_.port());
    ASSERT_TRUE(c.send(bytes));
    const std::string reply = c.read_until_close(3s);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 400")) << reply;
  }
  expect_still_serving();
}

TEST_F(Robustness, GarbageAfterTheHttp2PrefaceEndsOnlyThatConnection) {
  RawClient c(server_.port());
  ASSERT_TRUE(c.send(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string(64, '\xff')));
  EXPECT_TRUE(c.closed_within(3s));
  expect_still_serving();
}

TEST_F(Robustness, OversizedHeadersAreRefused) {
  RawClient c(server_.port());
  const std::string request =
      "GET /health HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(100 * 1024, 'a') + "\r\n\r\n";
  c.send(request);  // the server may close before it has read everything
  const std::string reply = c.read_until_close(5s);
  // The refusal may be lost to a reset when the server closes with the rest
  // of the header unread; what does arrive is the refusal.
  if (!reply.empty()) {
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 431")) << reply.substr(0, 64);
  }
  expect_still_serving();
}

TEST_F(Robustness, OversizedHeadersOverHttp2AreRefused) {
  RequestSpec spec;
  spec.url = server_.url("/health");
  spec.headers = {{"x-big", std::string(100 * 1024, 'a')}};
  auto r = http_request(Proto::Http2, spec);
  EXPECT_NE(r.status, 200) << r.error;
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
