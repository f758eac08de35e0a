// The fake upstream behaves as scripted: later tests of the request paths
// rely on it for cut, held and slow replies.
#include <gtest/gtest.h>

#include "integration/support/support.hpp"

namespace vellgard::testing {
namespace {

// The first request takes the queued 401, and the second, with the queue empty, takes the default
// 200 with "{}". The header sent as "Authorization" is looked up in lower case, matching how
// recorded names are stored.
TEST(FakeUpstream, AnswersInScriptOrderThenTheDefaultAndRecordsRequests) {
  FakeUpstream up;
  Reply first = Reply::json(401, R"({"error":"no"})");
  first.headers.emplace_back("x-request-id", "req-1");
  up.enqueue(first);

  auto r1 = http_post_json(Proto::Http1, up.url() + "/chat/completions", R"({"a":1})",
                           {{"Authorization", "Bearer k"}});
  EXPECT_EQ(r1.status, 401);
  EXPECT_EQ(r1.body, R"({"error":"no"})");
  EXPECT_EQ(r1.header("x-request-id"), "req-1");
  auto r2 = http_get(Proto::Http1, up.url() + "/other?q=1");
  EXPECT_EQ(r2.status, 200);
  EXPECT_EQ(r2.body, "{}");

  // Waits until both requests are recorded before indexing reqs.
  ASSERT_TRUE(up.wait_for_requests(2));
  const auto reqs = up.requests();
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/chat/completions");
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer k");
  // The content-type comes from http_post_json, not from the test's headers.
  EXPECT_EQ(reqs[0].header("content-type"), "application/json");
  EXPECT_EQ(reqs[0].body, R"({"a":1})");
  EXPECT_EQ(reqs[1].method, "GET");
  EXPECT_EQ(reqs[1].target, "/other?q=1");
}

// Only the second chunk is delayed, by 300ms. So however curl groups the bytes, the first piece
// holds just "data: 1\n\n" and at least two pieces arrive. The gap is checked against 250ms to
// leave room for timer slack.
TEST(FakeUpstream, ChunksArriveSeparatedByTheirDelays) {
  FakeUpstream up;
  up.enqueue(Reply::event_stream({{0ms, "data: 1\n\n"}, {300ms, "data: 2\n\n"}, {0ms, "data: [DONE]\n\n"}}));
  RequestSpec spec;
  spec.url = up.url() + "/s";
  auto r = http_stream(Proto::Http1, spec);
  EXPECT_EQ(r.curl_code, 0) << r.error;
  EXPECT_EQ(r.body, "data: 1\n\ndata: 2\n\ndata: [DONE]\n\n");
  ASSERT_GE(r.pieces.size(), 2u);
  EXPECT_EQ(r.pieces.front().data, "data: 1\n\n");
  EXPECT_GE(r.pieces.back().at - r.pieces.front().at, 250ms);
}

TEST(FakeUpstream, CutAndHeldRepliesFailTheClient) {
  FakeUpstream up;
  up.enqueue(Reply::cut(R"({"id":)", 100));
  auto cut = http_get(Proto::Http1, up.url() + "/cut");
  EXPECT_EQ(cut.curl_code, 18) << cut.error;  // partial file
  EXPECT_EQ(cut.body, R"({"id":)");

  Reply cut_stream = Reply::event_stream({{0ms, "data: 1\n\n"}});
  // A cut chunked reply ends without the last chunk; only a non-zero code is required, not a
  // particular one.
  cut_stream.ending = Reply::Ending::Cut;
  up.enqueue(cut_stream);
  auto cut2 = http_get(Proto::Http1, up.url() + "/cut-stream");
  EXPECT_NE(cut2.curl_code, 0);
  EXPECT_EQ(cut2.body, "data: 1\n\n");

  up.enqueue(Reply::hold());
  RequestSpec spec;
  spec.url = up.url() + "/hold";
  // The held reply sends nothing, so this short time-out is what ends the exchange, and status
  // stays 0 because no head ever arrived.
  spec.timeout = 300ms;
  auto held = http_request(Proto::Http1, spec);
  EXPECT_EQ(held.curl_code, 28) << held.error;  // timed out
  EXPECT_EQ(held.status, 0);
}

}  // namespace
}  // namespace vellgard::testing
