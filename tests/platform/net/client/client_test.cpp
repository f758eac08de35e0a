#include <curl/curl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <future>
#include <mutex>
#include <regex>

#include <gtest/gtest.h>

#include "platform/net/client/client.hpp"
#include "platform/net/client/curl_error.hpp"
#include "platform/net/client/transfer_failure.hpp"
#include "platform/net/client/fake_http.hpp"
#include "platform/net/runtime.hpp"
#include "platform/net/support.hpp"

namespace vellgard::platform::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using testing::Event;
using testing::FakeConnection;
using testing::FakeHttpServer;
using testing::RawRequest;

using Clock = std::chrono::steady_clock;

// A streamed body holds at most this much before its transfer pauses: the
// pause bound plus the one write libcurl is in the middle of handing over.
constexpr std::size_t kHeldAtMost = 64 * 1024 + CURL_MAX_WRITE_SIZE;

// Lets the test thread resume a coroutine that waits on a worker.
class Gate {
 public:
  explicit Gate(asio::io_context& context) : timer_(context, Clock::time_point::max()) {}

  asio::awaitable<void> wait() {
    if (!opened_) co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  // From any thread.
  void open() {
    asio::post(timer_.get_executor(), [this] {
      opened_ = true;
      timer_.cancel();
    });
  }

 private:
  asio::steady_timer timer_;
  bool opened_ = false;  // on the worker only
};

// Starts `body` on `context`, bound to `slot`; the future gets what it threw.
std::future<std::exception_ptr> spawn(asio::io_context& context, std::function<asio::awaitable<void>()> body,
                                      asio::cancellation_slot slot = {}) {
  auto done = std::make_shared<std::promise<std::exception_ptr>>();
  auto future = done->get_future();
  asio::co_spawn(context, std::move(body),
                 asio::bind_cancellation_slot(slot, [done](std::exception_ptr e) { done->set_value(e); }));
  return future;
}

// Runs `body` to its end; what it threw is rethrown here.
void run_on(Runtime& runtime, std::function<asio::awaitable<void>()> body) {
  auto future = spawn(runtime.worker(0).context(), std::move(body));
  if (future.wait_for(30s) != std::future_status::ready) {
    ADD_FAILURE() << "the coroutine did not end";
    runtime.stop();  // unwinds it: its frame refers to the caller's locals
    return;
  }
  if (auto e = future.get()) std::rethrow_exception(e);
}

// Stops the runtime when a test leaves (a failed assertion) while its
// coroutine still runs: the coroutine refers to the test's locals. Declared
// after them, so that it goes first.
class StopIfRunning {
 public:
  StopIfRunning(Runtime& runtime, std::future<std::exception_ptr>& done) : runtime_(runtime), done_(done) {}
  ~StopIfRunning() {
    if (done_.valid() && done_.wait_for(0s) != std::future_status::ready) runtime_.stop();
  }
  StopIfRunning(const StopIfRunning&) = delete;
  StopIfRunning& operator=(const StopIfRunning&) = delete;

 private:
  Runtime& runtime_;
  std::future<std::exception_ptr>& done_;
};

ClientRequest request_to(std::string url, std::string method = "GET") {
  ClientRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  return request;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::string regex_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (std::string_view(".^$|()[]{}*+?\\/").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

class ClientFixture : public ::testing::Test {
 protected:
  void SetUp() override { runtime_.start(); }

  bool builtin() const { return builtin_; }
  std::shared_ptr<HttpClient> make_client(HttpClientSettings settings = {}) {
    settings.builtin_plain_http = builtin_;
    return HttpClient::create(std::move(settings)).value();
  }
  asio::io_context& worker() { return runtime_.worker(0).context(); }
  void run(std::function<asio::awaitable<void>()> body) { run_on(runtime_, std::move(body)); }

  Runtime runtime_{2};
  bool builtin_ = false;
};

// Every client test runs on both engines: the built-in HTTP/1.1 client
// (plain http:// to an address) and libcurl.
class ClientTest : public ClientFixture, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    builtin_ = GetParam();
    ClientFixture::SetUp();
  }
};

INSTANTIATE_TEST_SUITE_P(Engines, ClientTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "BuiltIn" : "Libcurl"; });

// What only libcurl's engine has: its socket watches, easy handles, timer.
using LibcurlClientTest = ClientFixture;

// What only the built-in engine has: its own framing bounds.
class BuiltInClientTest : public ClientFixture {
 protected:
  void SetUp() override {
    builtin_ = true;
    ClientFixture::SetUp();
  }
};

// ---------------------------------------------------------------------------
// Requests and replies

struct ExchangeCase {
  std::string name;
  std::string method;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string reply;
  std::uint16_t status;
  std::vector<std::pair<std::string, std::string>> reply_headers;
  std::string reply_body;
  // What the service receives besides Host and, with a body, Content-Length.
  std::vector<std::string> sent_header_lines;
};

TEST_P(ClientTest, SendsTheRequestAsGivenAndReadsTheReplyWhole) {
  const std::string json = R"({"id":"c1","choices":[{"index":0}]})";
  const std::string large(2 * 1024 * 1024 + 3, 'q');  // above libcurl's 100-continue threshold
  const std::vector<ExchangeCase> cases = {
      {"json post with the caller's content type",
       "POST",
       {{"Content-Type", "application/json"}, {"Authorization", "Bearer k"}},
       R"({"model":"m"})",
       fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nX-Request-Id:  abc \r\n"
                   "Content-Length: {}\r\n\r\n{}",
                   json.size(), json),
       200,
       {{"content-type", "application/json"},
        {"x-request-id", "abc"},
        {"content-length", std::to_string(json.size())}},
       json,
       {"Content-Type: application/json", "Authorization: Bearer k"}},
      {"large post without a content type: no form type, no Expect",
       "POST",
       {},
       large,
       "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 2\r\n\r\n{}",
       500,
       {{"content-length", "2"}},
       "{}",
       {}},
      {"get whose final head follows an informational one",
       "GET",
       {{"X-Trace", "1"}},
       "",
       "HTTP/1.1 103 Early Hints\r\nLink: </style.css>\r\n\r\n"
       "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n",
       404,
       {{"content-length", "0"}},
       "",
       {"X-Trace: 1"}},
  };
  for (const ExchangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mutex;
    std::optional<RawRequest> received;
    FakeHttpServer server([&](FakeConnection& connection) {
      auto request = connection.read_request();
      {
        std::lock_guard lock(mutex);
        received = request;
      }
      if (request) connection.send(c.reply);
    });
    auto client = make_client();
    std::string failure;
    std::uint16_t status = 0;
    Headers headers;
    std::optional<std::string> body;
    run([&]() -> asio::awaitable<void> {
      ClientRequest request = request_to(server.url("/v1/chat/completions?x=1"), c.method);
      for (const auto& [name, value] : c.headers) request.headers.entries.emplace_back(name, value);
      request.body = c.body;
      auto response = co_await client->send(std::move(request));
      if (!response) {
        failure = response.error().chain();
        co_return;
      }
      status = response->status;
      headers = response->headers;
      auto all = co_await response->body.read_all();
      if (all) {
        body = std::move(*all);
      } else {
        failure = all.error().chain();
      }
    });
    ASSERT_EQ(failure, "");
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(headers.entries, c.reply_headers);
    ASSERT_TRUE(body.has_value());
    EXPECT_TRUE(*body == c.reply_body) << body->size() << " bytes";

    std::lock_guard lock(mutex);
    ASSERT_TRUE(received.has_value());
    EXPECT_EQ(received->request_line, c.method + " /v1/chat/completions?x=1 HTTP/1.1");
    std::vector<std::string> expected = c.sent_header_lines;
    expected.push_back(fmt::format("Host: 127.0.0.1:{}", server.port()));
    if (c.method == "POST") expected.push_back(fmt::format("Content-Length: {}", c.body.size()));
    std::vector<std::string> got = received->header_lines;
    std::sort(expected.begin(), expected.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, expected);
    EXPECT_TRUE(received->body == c.body) << received->body.size() << " bytes";
  }
}

TEST_P(ClientTest, ChunksArriveAsTheServiceSendsThem) {
  Event first_seen;
  std::atomic<bool> released_in_time{false};
  FakeHttpServer server([&](FakeConnection& connection) {
    if (!connection.read_request()) return;
    connection.send("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n");
    connection.send("5\r\nfirst\r\n");
    // The rest is sent only once the client has the first piece.
    released_in_time = first_seen.wait();
    connection.send("6\r\nsecond\r\n0\r\n\r\n");
  });
  auto client = make_client();
  std::vector<std::optional<std::string>> pieces;
  std::string failure;
  run([&]() -> asio::awaitable<void> {
    ClientRequest request = request_to(server.url("/stream"));
    auto response = co_await client->send(std::move(request));
    if (!response) {
      failure = response.error().chain();
      co_return;
    }
    for (int i = 0; i < 4; ++i) {  // the end is reported again when asked again
      auto piece = co_await response->body.next_chunk();
      if (!piece) {
        failure = piece.error().chain();
        co_return;
      }
      pieces.push_back(*piece);
      if (i == 0) first_seen.set();
    }
  });
  ASSERT_EQ(failure, "");
  EXPECT_TRUE(released_in_time);
  const std::vector<std::optional<std::string>> expected = {"first", "second", std::nullopt, std::nullopt};
  EXPECT_EQ(pieces, expected);
}

TEST_P(ClientTest, SlowReaderHoldsABoundedAmount) {
  constexpr std::size_t kTotal = 8 * 1024 * 1024;
  std::string payload(kTotal, '\0');
  for (std::size_t i = 0; i < kTotal; ++i) payload[i] = static_cast<char>('a' + i % 26);
  Event blocked;
  std::atomic<std::size_t> sent_when_blocked{0};
  FakeHttpServer server([&](FakeConnection& connection) {
    if (!connection.read_request()) return;
    int small = 64 * 1024;
    ::setsockopt(connection.fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    connection.send(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", kTotal));
    ::fcntl(connection.fd(), F_SETFL, ::fcntl(connection.fd(), F_GETFL) | O_NONBLOCK);
    std::size_t sent = 0;
    while (sent < kTotal) {
      pollfd p{connection.fd(), POLLOUT, 0};
      // The client has stopped taking bytes once the socket stays full.
      if (::poll(&p, 1, blocked.is_set() ? 10'000 : 300) == 0) {
        if (blocked.is_set()) return;
        sent_when_blocked = sent;
        blocked.set();
        continue;
      }
      ssize_t n = ::send(connection.fd(), payload.data() + sent, std::min<std::size_t>(65536, kTotal - sent),
                         MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
      } else if (errno != EAGAIN) {
        return;
      }
    }
  });
  auto client = make_client();
  Gate gate(worker());
  std::string failure;
  std::string held;
  std::string rest;
  auto done = spawn(worker(), [&]() -> asio::awaitable<void> {
    ClientRequest request = request_to(server.url("/large"));
    auto response = co_await client->send(std::move(request));
    if (!response) {
      failure = response.error().chain();
      co_return;
    }
    co_await gate.wait();
    auto piece = co_await response->body.next_chunk();
    if (!piece || !*piece) {
      failure = piece ? "ended early" : piece.error().chain();
      co_return;
    }
    held = std::move(**piece);
    auto all = co_await response->body.read_all();
    if (!all) {
      failure = all.error().chain();
      co_return;
    }
    rest = std::move(*all);
  });
  StopIfRunning guard(runtime_, done);
  const bool was_blocked = blocked.wait(std::chrono::seconds(20));
  gate.open();
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  ASSERT_EQ(done.get(), nullptr);
  ASSERT_EQ(failure, "");
  ASSERT_TRUE(was_blocked) << "the service could write everything: nothing held the transfer back";
  EXPECT_LT(sent_when_blocked.load(), kTotal);
  // What was buffered while nobody read comes out as one piece.
  EXPECT_GT(held.size(), 0u);
  EXPECT_LE(held.size(), kHeldAtMost);
  EXPECT_EQ(held.size() + rest.size(), kTotal);
  EXPECT_TRUE(held + rest == payload);
}

// The requests a fake service read, per connection in the order they were
// accepted; its scripts run on threads of their own.
class RequestsPerConnection {
 public:
  // A connection was accepted: its index.
  std::size_t opened() {
    std::lock_guard lock(mutex_);
    counts_.push_back(0);
    return counts_.size() - 1;
  }
  // A request was read on connection `index`: how many it has had.
  int read(std::size_t index) {
    std::lock_guard lock(mutex_);
    return ++counts_[index];
  }
  std::vector<int> counts() {
    std::lock_guard lock(mutex_);
    return counts_;
  }

 private:
  std::mutex mutex_;
  std::vector<int> counts_;
};

// A pooled connection that the service closed while it sat idle: the next
// request is answered on a new connection, and the service sees it once.
TEST_P(ClientTest, PooledConnectionClosedWhileIdleIsReplacedUnnoticed) {
  Event first_closed;
  RequestsPerConnection requests;
  FakeHttpServer server([&](FakeConnection& connection) {
    const std::size_t index = requests.opened();
    while (connection.read_request()) {
      requests.read(index);
      connection.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
      if (index == 0) {
        // The client closes its idle end as soon as it sees the service's.
        ::shutdown(connection.fd(), SHUT_WR);
        if (connection.wait_closed()) first_closed.set();
        return;
      }
    }
  });
  auto client = make_client();
  std::vector<std::string> bodies;
  auto one = [&]() -> asio::awaitable<void> {
    auto response = co_await client->send(request_to(server.url("/again")));
    if (!response) {
      bodies.push_back(response.error().chain());
      co_return;
    }
    auto all = co_await response->body.read_all();
    bodies.push_back(all ? *all : all.error().chain());
  };
  run(one);
  ASSERT_TRUE(first_closed.wait());
  run(one);
  EXPECT_EQ(bodies, (std::vector<std::string>{"ok", "ok"}));
  EXPECT_EQ(requests.counts(), (std::vector<int>{1, 1}));
}

TEST_P(ClientTest, SequentialRequestsShareOneConnection) {
  std::atomic<int> requests{0};
  FakeHttpServer server([&](FakeConnection& connection) {
    while (connection.read_request()) {
      ++requests;
      connection.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    }
  });
  auto client = make_client();
  std::vector<std::string> bodies;
  run([&]() -> asio::awaitable<void> {
    for (int i = 0; i < 2; ++i) {
      ClientRequest request = request_to(server.url("/again"));
      auto response = co_await client->send(std::move(request));
      if (!response) co_return;
      std::string body;
      if (i == 0) {
        auto all = co_await response->body.read_all();
        if (all) body = *all;
      } else {
        for (;;) {
          auto piece = co_await response->body.next_chunk();
          if (!piece || !*piece) break;
          body += **piece;
        }
      }
      bodies.push_back(body);
    }
  });
  EXPECT_EQ(bodies, (std::vector<std::string>{"ok", "ok"}));
  EXPECT_EQ(requests.load(), 2);
  EXPECT_EQ(server.connections(), 1);
}

// ---------------------------------------------------------------------------
// What a broken or hostile service can do to a kept connection

// The resident memory of this process, in KiB.
long resident_kib() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "VmRSS: %ld kB", &kib) == 1) break;
  }
  std::fclose(f);
  return kib;
}

// Requests in a row on one client: each reply's body, or its error chain.
std::vector<std::string> bodies_of(const std::shared_ptr<HttpClient>& client, const std::vector<std::string>& urls,
                                   const std::function<void(std::size_t)>& after_each,
                                   const std::function<void(std::function<asio::awaitable<void>()>)>& run) {
  std::vector<std::string> bodies;
  for (std::size_t i = 0; i < urls.size(); ++i) {
    run([&]() -> asio::awaitable<void> {
      ClientRequest request = request_to(urls[i], "POST");
      request.body = "{}";
      auto response = co_await client->send(std::move(request));
      if (!response) {
        bodies.push_back(response.error().chain());
        co_return;
      }
      auto all = co_await response->body.read_all();
      bodies.push_back(all ? *all : all.error().chain());
    });
    after_each(i);
  }
  return bodies;
}

struct UnaskedCase {
  std::string name;
  std::string first_reply;  // the reply to the first request, as sent
  std::string unasked;      // sent once the client has read that reply; may be empty
  bool close_after = false;  // the service then closes its end
};

// Bytes a service sends beyond its reply, at once or later while the
// connection sits idle in the pool, are never read as the next request's
// reply: the connection is closed the moment it turns readable (the
// service sees its close without another request), and the next request
// goes on a new connection.
TEST_P(ClientTest, UnaskedBytesOnAKeptConnectionAreNeverTheNextReply) {
  const std::vector<UnaskedCase> cases = {
      {"a second reply nobody asked for, while idle",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nWRONG"},
      {"a 408 and a close while idle",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst",
       "HTTP/1.1 408 Request Timeout\r\nContent-Length: 5\r\nConnection: close\r\n\r\nWRONG",
       true},
      {"bytes beyond the content length, with the reply",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirstHTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nWRONG",
       ""},
  };
  for (const UnaskedCase& c : cases) {
    SCOPED_TRACE(c.name);
    Event first_read;
    Event first_closed;
    std::atomic<int> requests{0};
    std::atomic<int> accepted{0};
    FakeHttpServer server([&](FakeConnection& connection) {
      const bool first = accepted++ == 0;
      while (connection.read_request()) {
        ++requests;
        if (!first) {
          connection.send("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecond");
          continue;
        }
        connection.send(c.first_reply);
        if (!c.unasked.empty() && first_read.wait()) connection.send(c.unasked);
        if (c.close_after) ::shutdown(connection.fd(), SHUT_WR);
        if (connection.wait_closed()) first_closed.set();
        return;
      }
    });
    auto client = make_client();
    auto after = [&](std::size_t i) {
      if (i != 0) return;
      first_read.set();
      EXPECT_TRUE(first_closed.wait()) << "the connection that turned readable stayed open";
    };
    const auto bodies = bodies_of(client, {server.url("/a"), server.url("/b")}, after,
                                  [&](auto body) { run(std::move(body)); });
    EXPECT_EQ(bodies, (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(requests.load(), 2);
    EXPECT_EQ(server.connections(), 2);
  }
}

struct FramingCase {
  std::string name;
  std::string reply;         // to the first request
  bool service_closes;       // the service ends the connection after it
  std::string body;          // what the client reads
  bool reused;               // the second request goes on the same connection
};

// How a reply's framing decides where its body ends and whether its
// connection carries the next request. A reply with both Content-Length
// and chunked Transfer-Encoding is read by its chunks, and its connection
// is not reused: its framing is in doubt.
TEST_P(ClientTest, ReplyFramingDecidesTheBodyAndTheConnectionsReuse) {
  const std::vector<FramingCase> cases = {
      {"content length, kept alive", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, "hello", true},
      {"chunked, kept alive", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", false,
       "hello", true},
      {"ended by the close", "HTTP/1.1 200 OK\r\n\r\nhello", true, "hello", false},
      {"Connection: close", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 5\r\n\r\nhello", false, "hello",
       false},
      {"HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, "hello", false},
      {"content length and chunked",
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", false,
       "hello", false},
  };
  for (const FramingCase& c : cases) {
    SCOPED_TRACE(c.name);
    RequestsPerConnection requests;
    FakeHttpServer server([&](FakeConnection& connection) {
      const std::size_t index = requests.opened();
      while (connection.read_request()) {
        if (requests.read(index) > 1 || index > 0) {
          connection.send("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecond");
          continue;
        }
        if (c.service_closes) {
          connection.send_and_close(c.reply);
          return;
        }
        connection.send(c.reply);
      }
    });
    auto client = make_client();
    const auto bodies = bodies_of(client, {server.url("/a"), server.url("/b")}, [](std::size_t) {},
                                  [&](auto body) { run(std::move(body)); });
    EXPECT_EQ(bodies, (std::vector<std::string>{c.body, "second"}));
    const std::vector<int> expected = c.reused ? std::vector<int>{2} : std::vector<int>{1, 1};
    EXPECT_EQ(requests.counts(), expected);
  }
}

// A service that reads a request on a reused connection and closes it
// without a reply has seen the request: it is not sent again on a new
// connection, and the request fails as one that got no reply.
TEST_P(ClientTest, RequestIsNeverSentTwice) {
  std::atomic<int> requests{0};
  FakeHttpServer server([&](FakeConnection& connection) {
    while (connection.read_request()) {
      if (++requests >= 2) return;  // read, then closed without a word
      connection.send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst");
    }
  });
  auto client = make_client();
  const std::string second = server.url("/second");
  const auto bodies = bodies_of(client, {server.url("/first"), second}, [](std::size_t) {},
                                [&](auto body) { run(std::move(body)); });
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0], "first");
  EXPECT_EQ(bodies[1], "error sending request for url (" + second + ") → Empty reply from server");
  EXPECT_EQ(requests.load(), 2);
  EXPECT_EQ(server.connections(), 1);
}

// A reply read whole is bounded, whatever its announced length or however
// long it goes on: the read fails once it passes the limit, the connection
// is closed (the service stops sending), and the memory held stays small.
TEST_P(ClientTest, ReplyReadWholeIsBoundedWhateverTheServiceSends) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"one gigabyte announced", "HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\n"},
      {"chunks without end", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"},
  };
  for (const auto& [name, head] : cases) {
    SCOPED_TRACE(name);
    const bool chunked = head.find("chunked") != std::string::npos;
    Event stopped;
    FakeHttpServer server([&](FakeConnection& connection) {
      if (!connection.read_request() || !connection.send(head)) return;
      const std::string piece(64 * 1024, 'x');
      const std::string chunk = fmt::format("{:x}\r\n{}\r\n", piece.size(), piece);
      while (connection.send(chunked ? chunk : piece)) {
      }
      stopped.set();
    });
    auto client = make_client();
    const long before = resident_kib();
    std::optional<HttpError> error;
    run([&]() -> asio::awaitable<void> {
      auto response = co_await client->send(request_to(server.url("/big")));
      if (!response) co_return;
      auto all = co_await response->body.read_all();
      if (!all) error = all.error();
    });
    ASSERT_TRUE(error.has_value()) << "the reply was read to an end";
    EXPECT_EQ(error->chain(), fmt::format("error decoding response body → request or response body error → "
                                          "response body longer than {} bytes",
                                          kWholeBodyLimit));
    EXPECT_TRUE(stopped.wait()) << "the connection stayed open";
    // The limit's 8 MiB and the buffers it grew through, which the address
    // sanitizer keeps in quarantine; a reply read on holds hundreds.
    const long grown_mib = (resident_kib() - before) / 1024;
    EXPECT_LT(grown_mib, 96) << "resident memory grew by " << grown_mib << " MiB";
  }
}

// A chunked reply whose chunk-size line, extensions or trailers never end
// fails once the unparsed framing passes its bound; nothing of it piles up.
TEST_F(BuiltInClientTest, ChunkFramingThatNeverEndsFailsTheReply) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"an extension without end", "5;ext="},
      {"size digits without end", "0000"},
      {"trailers without end", "0\r\nx-trailer: "},
  };
  for (const auto& [name, start] : cases) {
    SCOPED_TRACE(name);
    FakeHttpServer server([&](FakeConnection& connection) {
      if (!connection.read_request()) return;
      if (!connection.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n" + start)) return;
      const std::string more(64 * 1024, name.starts_with("size") ? '0' : 'a');
      while (connection.send(more)) {
      }
    });
    auto client = make_client();
    const long before = resident_kib();
    std::vector<std::string> pieces;
    std::optional<HttpError> error;
    run([&]() -> asio::awaitable<void> {
      auto response = co_await client->send(request_to(server.url("/framing")));
      if (!response) co_return;
      for (;;) {
        auto piece = co_await response->body.next_chunk();
        if (!piece) {
          error = piece.error();
          co_return;
        }
        if (!*piece) co_return;
        pieces.push_back(**piece);
      }
    });
    EXPECT_EQ(pieces, std::vector<std::string>{"abc"});
    ASSERT_TRUE(error.has_value()) << "the reply ended normally";
    EXPECT_EQ(error->chain(),
              "error decoding response body → request or response body error → chunk framing longer than 8192 bytes");
    EXPECT_LT(resident_kib() - before, 16 * 1024);
  }
}

// A time limit too large for the clock to represent (a configured time-out
// of 2^64-1 seconds) is no limit: the request is served.
TEST_P(ClientTest, LimitsTooLargeForTheClockAreNoLimits) {
  FakeHttpServer server([](FakeConnection& connection) {
    while (connection.read_request()) connection.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  HttpClientSettings settings;
  settings.total_timeout = std::chrono::milliseconds::max();
  settings.connect_timeout = std::chrono::milliseconds::max();
  auto client = make_client(settings);
  const auto bodies = bodies_of(client, {server.url("/a"), server.url("/b")}, [](std::size_t) {},
                                [&](auto body) { run(std::move(body)); });
  EXPECT_EQ(bodies, (std::vector<std::string>{"ok", "ok"}));
}

// An idle pooled connection is closed when its limit has passed, with no
// request needed to notice.
TEST_P(ClientTest, IdlePooledConnectionsCloseWhenTheirLimitPasses) {
  Event closed;
  FakeHttpServer server([&](FakeConnection& connection) {
    if (!connection.read_request()) return;
    connection.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    if (connection.wait_closed(20s)) closed.set();
  });
  HttpClientSettings settings;
  settings.pool_idle_timeout = 1s;
  auto client = make_client(settings);
  const auto bodies =
      bodies_of(client, {server.url("/a")}, [](std::size_t) {}, [&](auto body) { run(std::move(body)); });
  EXPECT_EQ(bodies, std::vector<std::string>{"ok"});
  EXPECT_TRUE(closed.wait(15s)) << "the idle connection stayed open";
}

TEST_F(LibcurlClientTest, SequentialRequestsKeepTheirSocketWatchHandleAndTimer) {
  FakeHttpServer server([&](FakeConnection& connection) {
    while (connection.read_request()) connection.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  // Every transfer then has a deadline of its own.
  HttpClientSettings settings;
  settings.total_timeout = 30s;
  auto client = make_client(settings);
  constexpr int kRequests = 8;
  int answered = 0;
  ClientCounters counters;
  run([&]() -> asio::awaitable<void> {
    for (int i = 0; i < kRequests; ++i) {
      auto response = co_await client->send(request_to(server.url("/again")));
      if (!response) co_return;
      auto all = co_await response->body.read_all();
      if (all && *all == "ok") ++answered;
    }
    counters = client->counters();
  });
  EXPECT_EQ(answered, kRequests);
  EXPECT_EQ(server.connections(), 1);
  // The pooled connection stays registered with the loop between requests.
  EXPECT_EQ(counters.descriptors_watched, 1u);
  EXPECT_EQ(counters.descriptors_now, 1u);
  EXPECT_EQ(counters.handles_made, 1u);
  // A later deadline leaves the timer as it is (setting up the connection
  // takes a few).
  EXPECT_LT(counters.timer_arms, static_cast<std::uint64_t>(kRequests));
}

TEST_P(ClientTest, ConnectionsOfABurstStayPooledForTheNextBurst) {
  constexpr int kBurst = 12;
  // The requests of a burst are answered once all of them have arrived, so
  // that each needs a connection of its own.
  std::mutex mutex;
  std::condition_variable arrived_cv;
  int arrived = 0;
  FakeHttpServer server([&](FakeConnection& connection) {
    while (connection.read_request()) {
      {
        std::unique_lock lock(mutex);
        const int burst_end = (arrived / kBurst + 1) * kBurst;
        ++arrived;
        arrived_cv.notify_all();
        arrived_cv.wait_for(lock, 10s, [&] { return arrived >= burst_end; });
      }
      if (!connection.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")) return;
    }
  });
  auto client = make_client();
  int answered = 0;
  run([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    for (int round = 0; round < 2; ++round) {
      int left = kBurst;
      asio::steady_timer all_done(executor, Clock::time_point::max());
      for (int i = 0; i < kBurst; ++i) {
        asio::co_spawn(
            executor,
            [&]() -> asio::awaitable<void> {
              auto response = co_await client->send(request_to(server.url("/burst")));
              if (response) {
                auto all = co_await response->body.read_all();
                if (all && *all == "ok") ++answered;
              }
              if (--left == 0) all_done.cancel();
            },
            asio::detached);
      }
      co_await all_done.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  });
  EXPECT_EQ(answered, 2 * kBurst);
  // The second burst found every connection of the first one in the pool.
  EXPECT_EQ(server.connections(), kBurst);
}

TEST_P(ClientTest, KeptHandlesCarryNothingOverToTheNextRequest) {
  std::mutex mutex;
  std::vector<RawRequest> received;
  FakeHttpServer server([&](FakeConnection& connection) {
    while (auto request = connection.read_request()) {
      {
        std::lock_guard lock(mutex);
        received.push_back(*request);
      }
      const bool head = request->request_line.starts_with("HEAD ");
      connection.send(head ? "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n"
                           : "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    }
  });
  struct Step {
    std::string method;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  const std::vector<Step> steps = {
      {"POST", R"({"a":1})", {{"Content-Type", "application/json"}, {"X-One", "1"}}},
      {"HEAD", "", {}},
      {"GET", "", {{"X-Two", "2"}}},
      {"DELETE", "", {}},
      {"PUT", "put body", {}},
      {"GET", "", {}},
  };
  auto client = make_client();
  std::vector<std::string> bodies;
  ClientCounters counters;
  run([&]() -> asio::awaitable<void> {
    for (const Step& step : steps) {
      ClientRequest request = request_to(server.url("/reuse"), step.method);
      for (const auto& [name, value] : step.headers) request.headers.entries.emplace_back(name, value);
      request.body = step.body;
      auto response = co_await client->send(std::move(request));
      if (!response) co_return;
      auto all = co_await response->body.read_all();
      bodies.push_back(all ? *all : "failed");
    }
    counters = client->counters();
  });
  EXPECT_EQ(bodies, (std::vector<std::string>{"ok", "", "ok", "ok", "ok", "ok"}));
  if (!builtin()) {
    EXPECT_EQ(counters.handles_made, 1u);
  }
  std::lock_guard lock(mutex);
  ASSERT_EQ(received.size(), steps.size());
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(fmt::format("request {} ({})", i, steps[i].method));
    EXPECT_EQ(received[i].request_line, steps[i].method + " /reuse HTTP/1.1");
    EXPECT_EQ(received[i].body, steps[i].body);
    std::vector<std::string> expected;
    for (const auto& [name, value] : steps[i].headers) expected.push_back(name + ": " + value);
    if (!steps[i].body.empty() || steps[i].method == "POST" || steps[i].method == "PUT") {
      expected.push_back(fmt::format("Content-Length: {}", steps[i].body.size()));
    }
    expected.push_back(fmt::format("Host: 127.0.0.1:{}", server.port()));
    std::vector<std::string> got = received[i].header_lines;
    std::sort(expected.begin(), expected.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, expected);
  }
}

// Descriptors this process has open.
std::size_t open_descriptors() {
  std::size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++n;
  }
  return n;
}

// A listener whose accept queue is full, so that connecting to it times
// out (the kernel drops the SYNs).
class FullListener {
 public:
  FullListener() {
    fd_ = testing::bind_loopback(0, port_);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port_);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < 4; ++i) {
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      (void)::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      fillers_.push_back(c);
    }
    std::this_thread::sleep_for(50ms);
  }
  ~FullListener() {
    for (int c : fillers_) ::close(c);
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> fillers_;
};

// libcurl 7.88 closes a connect attempt that timed out without its close
// function: the loop's own descriptor for it must go all the same, and a
// socket that gets the number next must be watched as itself.
TEST_P(ClientTest, FailedConnectAttemptsLeaveNoDescriptorBehind) {
  FakeHttpServer server([&](FakeConnection& connection) {
    while (connection.read_request()) connection.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  FullListener full;
  const std::uint16_t refused = testing::closed_port();
  HttpClientSettings settings;
  settings.connect_timeout = 100ms;
  auto client = make_client(settings);
  std::size_t before = 0, after = 0;
  int timed_out = 0, refused_count = 0, answered = 0;
  ClientCounters counters;
  run([&]() -> asio::awaitable<void> {
    auto ok = [&]() -> asio::awaitable<void> {
      auto response = co_await client->send(request_to(server.url("/ok")));
      if (!response) co_return;
      auto all = co_await response->body.read_all();
      if (all && *all == "ok") ++answered;
    };
    co_await ok();
    before = open_descriptors();
    for (int i = 0; i < 3; ++i) {
      auto response = co_await client->send(request_to(fmt::format("http://127.0.0.1:{}/", full.port())));
      if (!response && response.error().is_timeout && response.error().is_connect) ++timed_out;
      co_await ok();
    }
    for (int i = 0; i < 5; ++i) {
      auto response = co_await client->send(request_to(fmt::format("http://127.0.0.1:{}/", refused)));
      if (!response && response.error().is_connect) ++refused_count;
      co_await ok();
    }
    after = open_descriptors();
    counters = client->counters();
  });
  EXPECT_EQ(timed_out, 3);
  EXPECT_EQ(refused_count, 5);
  EXPECT_EQ(answered, 9);
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(after, before);
  if (!builtin()) {
    EXPECT_EQ(counters.descriptors_now, 1u);  // the pooled connection to the service
  }
}

// ---------------------------------------------------------------------------
// Failures

struct FailureCase {
  std::string name;
  HttpClientSettings settings;
  FakeHttpServer::Script script;  // none: no service is started
  // "{base}" stands for the fake service ("http://127.0.0.1:<port>"),
  // "{port}" for a port where nothing listens.
  std::string url;
  enum class Read { Nothing, Whole, Chunks } read = Read::Nothing;
  HttpError::Kind kind;
  std::optional<std::string> error_url;
  std::string chain;  // a regex; "{url}" stands for error_url
  bool connect = false;
  bool timeout = false;
  std::vector<std::string> pieces = {};  // read before the failure
};

// A service that answers the request with `reply`, as bytes.
FakeHttpServer::Script replying(std::string reply) {
  return [reply = std::move(reply)](FakeConnection& connection) {
    if (connection.read_request()) connection.send(reply);
  };
}

void answer_nothing(FakeConnection& connection) {
  if (connection.read_request()) connection.wait_closed();
}

HttpClientSettings total_limit(std::chrono::milliseconds limit) {
  HttpClientSettings settings;
  settings.total_timeout = limit;
  return settings;
}

TEST_P(ClientTest, FailuresCarryTheirKindTextsAndClassifications) {
  using Kind = HttpError::Kind;
  using Read = FailureCase::Read;
  const std::vector<FailureCase> cases = {
      {"refused connection, URL normalised",
       {},
       nullptr,
       "HTTP://127.0.0.1:{port}",
       Read::Nothing,
       Kind::Request,
       "http://127.0.0.1:{port}/",
       R"(error sending request for url \({url}\) → Failed to connect to 127\.0\.0\.1 port {port} after \d+ ms: )"
       R"(Couldn't connect to server → Connection refused)",
       true,
       false},
      {"no reply head within the total limit",
       total_limit(300ms),
       answer_nothing,
       "{base}/slow",
       Read::Nothing,
       Kind::Request,
       "{base}/slow",
       R"(error sending request for url \({url}\) → operation timed out)",
       false,
       true},
      {"closed before any reply",
       {},
       [](FakeConnection& connection) { connection.read_request(); },
       "{base}/empty",
       Read::Nothing,
       Kind::Request,
       "{base}/empty",
       R"(error sending request for url \({url}\) → Empty reply from server)",
       false,
       false},
      {"closed mid-body, read whole",
       {},
       replying("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789"),
       "{base}/cut",
       Read::Whole,
       Kind::Decode,
       std::nullopt,
       R"(error decoding response body → request or response body error → )"
       R"(transfer closed with 90 bytes remaining to read)",
       false,
       false},
      {"closed mid-body, read chunk by chunk",
       {},
       replying("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n"),
       "{base}/cut-stream",
       Read::Chunks,
       Kind::Decode,
       std::nullopt,
       R"(error decoding response body → request or response body error → [^→]+)",
       false,
       false,
       {"hello"}},
      {"total limit while the body is read",
       total_limit(300ms),
       [](FakeConnection& connection) {
         if (!connection.read_request()) return;
         connection.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
         connection.wait_closed();
       },
       "{base}/stall",
       Read::Whole,
       Kind::Decode,
       std::nullopt,
       R"(error decoding response body → request or response body error → operation timed out)",
       false,
       true},
      {"a status below 100",
       {},
       replying("HTTP/1.1 000 Zero\r\nContent-Length: 0\r\n\r\n"),
       "{base}/zero",
       Read::Nothing,
       Kind::Request,
       "{base}/zero",
       R"(error sending request for url \({url}\) → Unsupported response code in HTTP response)"},
      {"100 Continue, then the close",
       {},
       replying("HTTP/1.1 100 Continue\r\n\r\n"),
       "{base}/continue",
       Read::Nothing,
       Kind::Request,
       "{base}/continue",
       R"(error sending request for url \({url}\) → Empty reply from server)"},
      {"a bare CR in a field value",
       {},
       replying("HTTP/1.1 200 OK\r\nX-Request-Id: a\rSet-Cookie: b\r\nContent-Length: 0\r\n\r\n"),
       "{base}/cr",
       Read::Nothing,
       Kind::Request,
       "{base}/cr",
       R"(error sending request for url \({url}\) → bad line ending)"},
      {"a NUL in a field value",
       {},
       replying(std::string("HTTP/1.1 200 OK\r\nX-Request-Id: a\0b\r\nContent-Length: 0\r\n\r\n", 57)),
       "{base}/nul",
       Read::Nothing,
       Kind::Request,
       "{base}/nul",
       R"(error sending request for url \({url}\) → (bad value|Nul byte in header))"},
      {"an escape code in a field value",
       {},
       replying("HTTP/1.1 200 OK\r\nX-Request-Id: \x1b[31mred\r\nContent-Length: 0\r\n\r\n"),
       "{base}/esc",
       Read::Nothing,
       Kind::Request,
       "{base}/esc",
       R"(error sending request for url \({url}\) → bad value)"},
      {"a password in the URL is never shown",
       {},
       nullptr,
       "http://user:secret@127.0.0.1:{port}/",
       Read::Nothing,
       Kind::Request,
       "http://user:secret@127.0.0.1:{port}/",
       R"(error sending request for url \(http://user:\*\*\*@127\.0\.0\.1:{port}/\) → Failed to connect .+)",
       true,
       false},
      {"not a URL", {}, nullptr, "not a url", Read::Nothing, Kind::Builder, std::nullopt, R"(builder error( → .+)?)"},
      {"no host", {}, nullptr, "http://", Read::Nothing, Kind::Builder, std::nullopt, R"(builder error( → .+)?)"},
      {"parses but has no host",
       {},
       nullptr,
       "file:///etc/hostname",
       Read::Nothing,
       Kind::Builder,
       "file:///etc/hostname",
       R"(builder error for url \({url}\)( → .+)?)"},
      {"scheme neither http nor https",
       {},
       nullptr,
       "ftp2://example.com/x",
       Read::Nothing,
       Kind::Builder,
       "ftp2://example.com/x",
       R"(builder error for url \({url}\)( → .+)?)"},
  };
  const std::string closed = std::to_string(testing::closed_port());
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<FakeHttpServer> server;
    if (c.script) server.emplace(c.script);
    auto fill = [&](std::string text) {
      if (server) text = replace_all(std::move(text), "{base}", server->url(""));
      return replace_all(std::move(text), "{port}", closed);
    };
    auto client = make_client(c.settings);
    std::optional<HttpError> error;
    std::vector<std::string> pieces;
    bool ended_normally = false;
    run([&]() -> asio::awaitable<void> {
      ClientRequest request = request_to(fill(c.url));
      auto response = co_await client->send(std::move(request));
      if (!response) {
        error = response.error();
        co_return;
      }
      if (c.read == Read::Whole) {
        auto all = co_await response->body.read_all();
        if (!all) error = all.error();
      } else if (c.read == Read::Chunks) {
        for (;;) {
          auto piece = co_await response->body.next_chunk();
          if (!piece) {
            error = piece.error();
            break;
          }
          if (!*piece) break;
          pieces.push_back(**piece);
        }
      }
      ended_normally = !error;
    });
    ASSERT_TRUE(error.has_value()) << (ended_normally ? "the request succeeded" : "no outcome");
    EXPECT_EQ(error->kind, c.kind);
    const std::optional<std::string> url = c.error_url ? std::optional(fill(*c.error_url)) : std::nullopt;
    EXPECT_EQ(error->url, url);
    const std::string pattern = replace_all(fill(c.chain), "{url}", url ? regex_escape(*url) : "");
    EXPECT_TRUE(std::regex_match(error->chain(), std::regex(pattern))) << error->chain() << "\n  vs " << pattern;
    EXPECT_EQ(error->is_connect, c.connect);
    EXPECT_EQ(error->is_timeout, c.timeout);
    EXPECT_EQ(pieces, c.pieces);
  }
}

// The service's end of input comes in the same segment as its last bytes
// while the client waits for more of the body, so that no readiness event
// of its own announces it: the body still fails as cut at once, and not
// when the total limit runs out.
TEST_P(ClientTest, CloseArrivingWithTheLastBytesEndsTheBodyAtOnce) {
  Event first_seen;
  FakeHttpServer server([&](FakeConnection& connection) {
    if (!connection.read_request()) return;
    connection.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n");
    if (first_seen.wait()) connection.send_and_close("6\r\nsecond\r\n");
  });
  auto client = make_client(total_limit(5s));
  std::vector<std::string> pieces;
  std::optional<HttpError> error;
  run([&]() -> asio::awaitable<void> {
    auto response = co_await client->send(request_to(server.url("/stream")));
    if (!response) {
      error = response.error();
      co_return;
    }
    for (;;) {
      auto piece = co_await response->body.next_chunk();
      if (!piece) {
        error = piece.error();
        co_return;
      }
      if (!*piece) co_return;
      pieces.push_back(**piece);
      first_seen.set();
    }
  });
  const std::vector<std::string> expected = {"first", "second"};
  EXPECT_EQ(pieces, expected);
  ASSERT_TRUE(error.has_value()) << "the cut body ended normally";
  EXPECT_EQ(error->kind, HttpError::Kind::Decode);
  EXPECT_FALSE(error->is_timeout) << error->chain();
}

TEST_P(ClientTest, ZeroTotalLimitFailsAtOnceWithoutConnecting) {
  std::mutex mutex;
  std::vector<std::string> first_lines;  // per connection, in order
  FakeHttpServer server([&](FakeConnection& connection) {
    auto request = connection.read_request();
    std::lock_guard lock(mutex);
    first_lines.push_back(request ? request->request_line : "<nothing>");
    if (request) connection.send("HTTP/1.1 204 No Content\r\n\r\n");
  });
  auto zero = make_client(total_limit(0ms));
  auto normal = make_client();
  std::optional<HttpError> error;
  std::uint16_t later_status = 0;
  run([&]() -> asio::awaitable<void> {
    ClientRequest request = request_to(server.url("/zero"));
    auto failed = co_await zero->send(std::move(request));
    if (!failed) error = failed.error();
    // A connection made for the first request would be accepted before
    // this one.
    ClientRequest after = request_to(server.url("/after"));
    auto response = co_await normal->send(std::move(after));
    if (response) later_status = response->status;
  });
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->kind, HttpError::Kind::Request);
  EXPECT_EQ(error->chain(), fmt::format("error sending request for url ({}) \u2192 operation timed out", server.url("/zero")));
  EXPECT_TRUE(error->is_timeout);
  EXPECT_FALSE(error->is_connect);
  EXPECT_EQ(later_status, 204);
  std::lock_guard lock(mutex);
  EXPECT_EQ(first_lines, (std::vector<std::string>{"GET /after HTTP/1.1"}));
}

TEST_P(ClientTest, TotalLimitRunsOutWhileTheReaderHoldsAPausedBody) {
  constexpr std::size_t kSent = 1024 * 1024;  // far above what a paused transfer holds
  Event closed;
  FakeHttpServer server([&](FakeConnection& connection) {
    if (!connection.read_request()) return;
    connection.send(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", 2 * kSent));
    connection.send(std::string(kSent, 'p'));
    if (connection.wait_closed()) closed.set();
  });
  auto client = make_client(total_limit(500ms));
  Gate gate(worker());
  std::size_t received = 0;
  std::optional<HttpError> error;
  auto done = spawn(worker(), [&]() -> asio::awaitable<void> {
    ClientRequest request = request_to(server.url("/held"));
    auto response = co_await client->send(std::move(request));
    if (!response) {
      error = response.error();
      co_return;
    }
    co_await gate.wait();
    for (;;) {
      auto piece = co_await response->body.next_chunk();
      if (!piece) {
        error = piece.error();
        break;
      }
      if (!*piece) break;
      received += (*piece)->size();
    }
  });
  StopIfRunning guard(runtime_, done);
  // The limit ends the transfer although nobody reads: its connection goes.
  ASSERT_TRUE(closed.wait());
  gate.open();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(done.get(), nullptr);
  ASSERT_TRUE(error.has_value()) << "the body ended normally";
  EXPECT_EQ(error->chain(), "error decoding response body \u2192 request or response body error \u2192 operation timed out");
  EXPECT_TRUE(error->is_timeout);
  EXPECT_FALSE(error->is_connect);
  // What had been buffered is still handed over before the failure.
  EXPECT_GT(received, 0u);
  EXPECT_LE(received, kHeldAtMost);
}

// The timer keeps an earlier deadline when a later one is reported; the
// later one is still met once the earlier transfer has gone.
TEST_P(ClientTest, LaterDeadlineIsMetAfterTheTransferOfAnEarlierOneWasCancelled) {
  FakeHttpServer server(answer_nothing);
  auto client = make_client(total_limit(300ms));
  std::optional<HttpError> error;
  Clock::duration took{};
  run([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, 50ms);
    // The first transfer's deadline is armed, then the transfer cancelled.
    co_await (client->send(request_to(server.url("/first"))) ||
              timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    timer.expires_after(50ms);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    const auto started = Clock::now();
    auto response = co_await client->send(request_to(server.url("/second")));
    took = Clock::now() - started;
    if (!response) error = response.error();
  });
  ASSERT_TRUE(error.has_value()) << "the second request was answered";
  EXPECT_TRUE(error->is_timeout) << error->chain();
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 2s);
}

// `openssl s_server` on 127.0.0.1 port 0 with a self-signed certificate
// made for the test.
class SelfSignedTlsServer {
 public:
  SelfSignedTlsServer() {
    char tmpl[] = "/tmp/vg-client-tls-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return;
    dir_ = tmpl;
    const std::string key = dir_ + "/key.pem", cert = dir_ + "/cert.pem";
    if (run_openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj",
                     "/CN=127.0.0.1", "-days", "1", "-keyout", key, "-out", cert}) != 0) {
      return;
    }
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    // stdin stays open (a pipe held here): s_server ends at its end.
    std::vector<std::string> args = {"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", cert, "-key", key};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "openssl", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    if (pid_ < 0) return;
    // "ACCEPT 127.0.0.1:<port>" once it listens.
    std::string text;
    const auto deadline = Clock::now() + 10s;
    std::smatch m;
    const std::regex accept_line(R"(ACCEPT 127\.0\.0\.1:(\d+))");
    while (!std::regex_search(text, m, accept_line) && Clock::now() < deadline) {
      pollfd p{stdout_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[512];
      ssize_t n = ::read(stdout_, buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
    if (std::regex_search(text, m, accept_line)) port_ = static_cast<std::uint16_t>(std::stoi(m[1]));
  }

  ~SelfSignedTlsServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (stdin_ >= 0) ::close(stdin_);
    if (stdout_ >= 0) ::close(stdout_);
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  std::uint16_t port() const { return port_; }

 private:
  static int run_openssl(std::vector<std::string> args) {
    args.insert(args.begin(), "openssl");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int rc = posix_spawnp(&pid, "openssl", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string dir_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::uint16_t port_ = 0;
};

TEST_P(ClientTest, SelfSignedCertificateIsRefusedAsAConnectFailure) {
  SelfSignedTlsServer tls;
  if (tls.port() == 0) GTEST_SKIP() << "openssl s_server is not available";
  auto client = make_client();
  const std::string url = fmt::format("https://127.0.0.1:{}/v1/chat/completions", tls.port());
  std::optional<HttpError> error;
  run([&]() -> asio::awaitable<void> {
    ClientRequest request = request_to(url, "POST");
    auto response = co_await client->send(std::move(request));
    if (!response) error = response.error();
  });
  ASSERT_TRUE(error.has_value()) << "the certificate was accepted";
  EXPECT_EQ(error->kind, HttpError::Kind::Request);
  EXPECT_EQ(error->display(), fmt::format("error sending request for url ({})", url));
  EXPECT_TRUE(error->is_connect);
  EXPECT_FALSE(error->is_timeout);
  EXPECT_NE(error->chain().find("certificate"), std::string::npos) << error->chain();
}

TEST_P(ClientTest, SendOutsideAWorkerIsABuilderError) {
  FakeHttpServer server([](FakeConnection& connection) { connection.read_request(); });
  auto client = make_client();
  asio::io_context foreign;
  std::optional<HttpError> error;
  asio::co_spawn(
      foreign,
      [&]() -> asio::awaitable<void> {
        ClientRequest request = request_to(server.url("/"));
        auto response = co_await client->send(std::move(request));
        if (!response) error = response.error();
      },
      asio::detached);
  foreign.run();
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->kind, HttpError::Kind::Builder);
  EXPECT_EQ(error->url, std::nullopt);
  EXPECT_EQ(server.connections(), 0);
}

// A runtime that stops ends every transfer on it: the one waiting for its
// head and the one whose body is being read both end, and the service sees
// each connection closed.
TEST_P(ClientTest, StoppingTheRuntimeEndsTransfersInFlight) {
  for (const bool in_body : {false, true}) {
    SCOPED_TRACE(in_body ? "reading the body" : "waiting for the head");
    Event waiting;
    Event closed;
    FakeHttpServer server([&](FakeConnection& connection) {
      if (!connection.read_request()) return;
      if (in_body) {
        connection.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n");
      } else {
        waiting.set();
      }
      if (connection.wait_closed()) closed.set();
    });
    Runtime runtime(1);
    runtime.start();
    auto client = make_client();
    std::string outcome = "none";
    auto done = spawn(runtime.worker(0).context(), [&]() -> asio::awaitable<void> {
      auto response = co_await client->send(request_to(server.url("/held")));
      if (!response) {
        outcome = "failed";
        co_return;
      }
      auto piece = co_await response->body.next_chunk();
      if (!piece || *piece != std::optional<std::string>("x")) co_return;
      waiting.set();
      auto next = co_await response->body.next_chunk();
      outcome = next ? "more" : "failed";
    });
    ASSERT_TRUE(waiting.wait());
    runtime.stop();
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    // The coroutine was unwound where it waited (the wait threw).
    EXPECT_NE(done.get(), nullptr);
    EXPECT_EQ(outcome, "none");
    EXPECT_TRUE(closed.wait());
  }
}

// ---------------------------------------------------------------------------
// Cancellation

struct CancelCase {
  std::string name;
  enum class Phase { Head, Body } phase;
  enum class How { Signal, FirstOfTwo, DropBody } how;
  // The body outlives the cancelled read until the connection has closed:
  // the read's own ending, not the body's owner, ends the transfer.
  bool body_kept = false;
};

TEST_P(ClientTest, CancellationClosesTheConnectionAtOnce) {
  using Phase = CancelCase::Phase;
  using How = CancelCase::How;
  const std::vector<CancelCase> cases = {
      {"waiting for the head, cancellation signal", Phase::Head, How::Signal},
      {"waiting for the head, the other await finished first", Phase::Head, How::FirstOfTwo},
      {"waiting for a chunk, cancellation signal", Phase::Body, How::Signal},
      {"waiting for a chunk, the other await finished first", Phase::Body, How::FirstOfTwo},
      {"waiting for a chunk, the other await finished first, the body kept", Phase::Body, How::FirstOfTwo, true},
      {"body dropped mid-stream", Phase::Body, How::DropBody},
  };
  auto client = make_client();
  for (const CancelCase& c : cases) {
    SCOPED_TRACE(c.name);
    Event waiting;  // the client waits where it is to be cancelled
    Event closed;
    std::optional<Clock::time_point> closed_at;
    FakeHttpServer server([&](FakeConnection& connection) {
      if (!connection.read_request()) return;
      if (c.phase == Phase::Body) {
        connection.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n");
      } else {
        waiting.set();
      }
      closed_at = connection.wait_closed();
      closed.set();
    });
    Gate gate(worker());
    Gate release(worker());  // lets a kept body go
    asio::cancellation_signal signal;
    Clock::time_point cancelled_at;
    std::string outcome;
    auto done = spawn(
        worker(),
        [&]() -> asio::awaitable<void> {
          ClientRequest request = request_to(server.url("/cancel"));
          if (c.phase == Phase::Head) {
            if (c.how == How::Signal) {
              auto response = co_await client->send(std::move(request));
              outcome = "send ended";
            } else {
              auto first = co_await (client->send(std::move(request)) || gate.wait());
              outcome = first.index() == 1 ? "other" : "send ended";
            }
            co_return;
          }
          auto response = co_await client->send(std::move(request));
          if (!response) co_return;
          auto piece = co_await response->body.next_chunk();
          if (!piece || *piece != std::optional<std::string>("x")) co_return;
          if (c.how == How::DropBody) {
            { ClientResponse dropped = std::move(*response); }
            cancelled_at = Clock::now();
            outcome = "dropped";
            co_return;
          }
          waiting.set();
          if (c.how == How::Signal) {
            auto next = co_await response->body.next_chunk();
            outcome = "chunk ended";
          } else {
            auto first = co_await (response->body.next_chunk() || gate.wait());
            outcome = first.index() == 1 ? "other" : "chunk ended";
            if (c.body_kept) co_await release.wait();
          }
        },
        signal.slot());
    StopIfRunning guard(runtime_, done);
    if (c.how != How::DropBody) {
      ASSERT_TRUE(waiting.wait());
      cancelled_at = Clock::now();
      if (c.how == How::Signal) {
        asio::post(worker(), [&] { signal.emit(asio::cancellation_type::terminal); });
      } else {
        gate.open();
      }
    }
    ASSERT_TRUE(closed.wait());
    release.open();
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    std::exception_ptr thrown = done.get();
    if (c.how == How::Signal) {
      ASSERT_NE(thrown, nullptr) << outcome;
      try {
        std::rethrow_exception(thrown);
      } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), asio::error::operation_aborted);
      }
    } else {
      ASSERT_EQ(thrown, nullptr);
      EXPECT_EQ(outcome, c.how == How::DropBody ? "dropped" : "other");
    }
    ASSERT_TRUE(closed_at.has_value());
    EXPECT_LT(*closed_at - cancelled_at, 100ms);
  }
}

// ---------------------------------------------------------------------------
// Proxy settings from the environment

// Sets (or, with nullopt, removes) environment variables for one scope.
class ScopedEnv {
 public:
  explicit ScopedEnv(std::vector<std::pair<std::string, std::optional<std::string>>> values) {
    for (auto& [name, value] : values) {
      const char* old = std::getenv(name.c_str());
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  ~ScopedEnv() {
    for (auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(ClientProxy, EnvironmentProxyServesOtherHostsButNeverLoopback) {
  std::mutex mutex;
  std::vector<std::string> at_origin, at_proxy;
  auto answering = [&](std::vector<std::string>& log, std::string body) {
    return [&log, &mutex, body](FakeConnection& connection) {
      while (auto request = connection.read_request()) {
        {
          std::lock_guard lock(mutex);
          log.push_back(request->request_line);
        }
        connection.send(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", body.size(), body));
      }
    };
  };
  FakeHttpServer origin(answering(at_origin, "origin"));
  FakeHttpServer proxy(answering(at_proxy, "proxy"));
  // Before any thread that could read the environment runs.
  ScopedEnv env({{"http_proxy", proxy.url("")}, {"no_proxy", std::nullopt}, {"NO_PROXY", std::nullopt}});
  std::vector<std::string> bodies;
  {
    Runtime runtime(1);
    runtime.start();
    auto client = HttpClient::create({}).value();
    const std::vector<std::string> urls = {
        origin.url("/by-address"),
        fmt::format("http://localhost:{}/by-name", origin.port()),
        "http://vellgard-proxy-test.invalid/elsewhere",
        "http://192.0.2.1/by-other-address",  // an address elsewhere: the proxy too
    };
    run_on(runtime, [&]() -> asio::awaitable<void> {
      for (const std::string& url : urls) {
        ClientRequest request = request_to(url);
        auto response = co_await client->send(std::move(request));
        if (!response) {
          bodies.push_back(response.error().chain());
          continue;
        }
        auto all = co_await response->body.read_all();
        bodies.push_back(all ? *all : all.error().chain());
      }
    });
  }
  EXPECT_EQ(bodies, (std::vector<std::string>{"origin", "origin", "proxy", "proxy"}));
  std::lock_guard lock(mutex);
  EXPECT_EQ(at_origin, (std::vector<std::string>{"GET /by-address HTTP/1.1", "GET /by-name HTTP/1.1"}));
  EXPECT_EQ(at_proxy, (std::vector<std::string>{"GET http://vellgard-proxy-test.invalid/elsewhere HTTP/1.1",
                                                "GET http://192.0.2.1/by-other-address HTTP/1.1"}));
}

// ---------------------------------------------------------------------------
// Error texts and the mapping of libcurl's outcomes

TEST(HttpErrorText, DisplayAndChain) {
  struct Case {
    HttpError error;
    std::string display;
    std::string chain;
  };
  auto make = [](HttpError::Kind kind, std::optional<std::string> url, std::vector<std::string> causes) {
    HttpError e;
    e.kind = kind;
    e.url = std::move(url);
    e.causes = std::move(causes);
    return e;
  };
  const std::vector<Case> cases = {
      {make(HttpError::Kind::Request, "http://h/x", {"Failed to connect", "Connection refused"}),
       "error sending request for url (http://h/x)",
       "error sending request for url (http://h/x) \u2192 Failed to connect \u2192 Connection refused"},
      {make(HttpError::Kind::Decode, std::nullopt, {"request or response body error", "operation timed out"}),
       "error decoding response body",
       "error decoding response body \u2192 request or response body error \u2192 operation timed out"},
      {make(HttpError::Kind::Builder, std::nullopt, {}), "builder error", "builder error"},
      {make(HttpError::Kind::Redirect, "http://h/", {"too many"}), "error following redirect for url (http://h/)",
       "error following redirect for url (http://h/) \u2192 too many"},
      {make(HttpError::Kind::Body, std::nullopt, {"line one\nline two"}), "request or response body error",
       "request or response body error \u2192 line one\nline two"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.chain(), c.chain);
  }
}

TEST(CurlErrorMapping, FailuresBeforeTheHead) {
  struct Case {
    TransferFailure failure;
    std::vector<std::string> causes;
    bool connect;
    bool timeout;
  };
  auto failure = [](CURLcode code, std::string detail, int os_errno, bool connected) {
    return curl::failure_of(code, detail, os_errno, connected);
  };
  const std::string refused = "Failed to connect to h port 1 after 0 ms: Couldn't connect to server";
  const std::vector<Case> cases = {
      {failure(CURLE_COULDNT_CONNECT, refused, ECONNREFUSED, false), {refused, "Connection refused"}, true, false},
      {failure(CURLE_COULDNT_CONNECT, refused, ETIMEDOUT, false), {refused, "Connection timed out"}, true, true},
      {failure(CURLE_COULDNT_RESOLVE_HOST, "Could not resolve host: h", 0, false),
       {"Could not resolve host: h"},
       true,
       false},
      {failure(CURLE_COULDNT_RESOLVE_PROXY, "Could not resolve proxy: p", 0, false),
       {"Could not resolve proxy: p"},
       true,
       false},
      // The connect limit: the connection was not yet standing.
      {failure(CURLE_OPERATION_TIMEDOUT, "Connection timed out after 10001 milliseconds", 0, false),
       {"operation timed out"},
       true,
       true},
      // The total limit while waiting for the head.
      {failure(CURLE_OPERATION_TIMEDOUT, "Operation timed out after 300 milliseconds", 0, true),
       {"operation timed out"},
       false,
       true},
      {failure(CURLE_SSL_CONNECT_ERROR, "OpenSSL SSL_connect: SSL_ERROR_SYSCALL", 0, false),
       {"OpenSSL SSL_connect: SSL_ERROR_SYSCALL"},
       true,
       false},
      {failure(CURLE_PEER_FAILED_VERIFICATION, "SSL certificate problem: self-signed certificate", 0, false),
       {"SSL certificate problem: self-signed certificate"},
       true,
       false},
      // No error buffer text: libcurl's text for the code.
      {failure(CURLE_GOT_NOTHING, "", 0, true), {curl_easy_strerror(CURLE_GOT_NOTHING)}, false, false},
      // The operating system's text is not repeated when libcurl's ends with it.
      {failure(CURLE_RECV_ERROR, "Recv failure: Connection reset by peer", ECONNRESET, true),
       {"Recv failure: Connection reset by peer"},
       false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failure.detail);
    HttpError e = send_error(c.failure, "http://h/x");
    EXPECT_EQ(e.kind, HttpError::Kind::Request);
    EXPECT_EQ(e.url, "http://h/x");
    EXPECT_EQ(e.causes, c.causes);
    EXPECT_EQ(e.is_connect, c.connect);
    EXPECT_EQ(e.is_timeout, c.timeout);
  }
}

TEST(CurlErrorMapping, FailuresWhileReadingTheBody) {
  struct Case {
    CURLcode code;
    std::string detail;
    int os_errno;
    std::vector<std::string> causes;
    bool timeout;
  };
  const std::vector<Case> cases = {
      {CURLE_PARTIAL_FILE,
       "transfer closed with 90 bytes remaining to read",
       0,
       {"request or response body error", "transfer closed with 90 bytes remaining to read"},
       false},
      {CURLE_OPERATION_TIMEDOUT,
       "Operation timed out after 300 milliseconds with 10 out of 100 bytes received",
       0,
       {"request or response body error", "operation timed out"},
       true},
      {CURLE_RECV_ERROR,
       "Recv failure: Connection reset by peer",
       ECONNRESET,
       {"request or response body error", "Recv failure: Connection reset by peer"},
       false},
      {CURLE_RECV_ERROR, "", ETIMEDOUT, {"request or response body error", "Failure when receiving data from the peer",
                                        "Connection timed out"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.detail);
    HttpError e = body_error(curl::failure_of(c.code, c.detail, c.os_errno, true));
    EXPECT_EQ(e.kind, HttpError::Kind::Decode);
    EXPECT_EQ(e.url, std::nullopt);
    EXPECT_EQ(e.causes, c.causes);
    EXPECT_FALSE(e.is_connect);
    EXPECT_EQ(e.is_timeout, c.timeout);
  }
}

TEST(CurlErrorMapping, UrlsAreCheckedAndNormalised) {
  struct Case {
    std::string input;
    std::optional<std::string> normalised;  // the accepted URL
    std::optional<std::string> error_url;   // for a Builder error
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/", std::nullopt},
      {"HTTPS://example.com/a/../b?q=1", "https://example.com/b?q=1", std::nullopt},
      {"http://[::1]:9/x", "http://[::1]:9/x", std::nullopt},
      {"not a url", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"http://", std::nullopt, std::nullopt},
      {"http://h/a b", std::nullopt, std::nullopt},
      {std::string("http://h/\0x", 11), std::nullopt, std::nullopt},
      {"file:///etc/hostname", std::nullopt, "file:///etc/hostname"},
      {"ftp2://example.com/x", std::nullopt, "ftp2://example.com/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto checked = curl::check_url(c.input);
    if (c.normalised) {
      ASSERT_TRUE(checked.has_value()) << checked.error().chain();
      EXPECT_EQ(*checked, *c.normalised);
      continue;
    }
    ASSERT_FALSE(checked.has_value()) << *checked;
    EXPECT_EQ(checked.error().kind, HttpError::Kind::Builder);
    EXPECT_EQ(checked.error().url, c.error_url);
    EXPECT_FALSE(checked.error().is_connect);
    EXPECT_FALSE(checked.error().is_timeout);
  }
}

}  // namespace
}  // namespace vellgard::platform::net
