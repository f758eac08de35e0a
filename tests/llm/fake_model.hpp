#pragma once
// Shared by the tests of the local model client, the model-based
// classification and the pipeline: a fake local model server on 127.0.0.1
// port 0, a runner for coroutines on a runtime worker, captured log lines,
// and message builders.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/log_capture.hpp"
#include "platform/json/writer.hpp"
#include "platform/net/client/fake_http.hpp"
#include "platform/net/runtime.hpp"
#include "types/chat.hpp"

namespace vellgard::testing {

// ---- messages

inline types::ChatMessage message(types::Role role, types::MessageContent content) {
  return types::ChatMessage{role, std::move(content), std::nullopt, std::nullopt, std::nullopt};
}
inline types::ChatMessage user(std::string text) { return message(types::Role::User, types::MessageContent{std::move(text)}); }
inline types::ChatMessage assistant(std::string text) {
  return message(types::Role::Assistant, types::MessageContent{std::move(text)});
}
inline types::ContentPart text_part(std::string t) { return types::ContentPart{types::ContentPart::Text{std::move(t)}}; }
inline types::ContentPart image_part(std::string url) {
  return types::ContentPart{types::ContentPart::ImageUrl{types::ImageUrl{std::move(url), std::nullopt}}};
}
inline types::ChatMessage user_parts(std::vector<types::ContentPart> parts) {
  return message(types::Role::User, types::MessageContent{std::move(parts)});
}

// ---- log lines

// Logging into memory with every level of every target let through.
// Construct one at the start of a test: it drops what earlier tests left
// behind.
class LogCapture : public CapturedLog {
 public:
  LogCapture() : CapturedLog("trace") {}
};

// ---- running coroutines

// A runtime of one worker, started; stopped when the fixture goes.
class OnRuntime {
 public:
  OnRuntime() : runtime_(1) { runtime_.start(); }
  ~OnRuntime() { runtime_.stop(); }

  platform::net::Runtime& runtime() { return runtime_; }

  // Runs `body` on the worker to its end and returns what it yields; what
  // it throws is rethrown here.
  template <class T>
  T run(std::function<boost::asio::awaitable<T>()> body) {
    auto done = std::make_shared<std::promise<T>>();
    auto future = done->get_future();
    boost::asio::co_spawn(runtime_.worker(0).context(), std::move(body), [done](std::exception_ptr e, T value) {
      if (e) {
        done->set_exception(e);
      } else {
        done->set_value(std::move(value));
      }
    });
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      runtime_.stop();  // unwinds the coroutine, whose frame refers to the caller's locals
      throw std::runtime_error("the coroutine did not end");
    }
    return future.get();
  }

 private:
  platform::net::Runtime runtime_;
};

// ---- the fake local model server

inline std::string http_reply(int status, std::string_view reason, std::string_view body,
                              std::string_view content_type = "application/json") {
  return fmt::format("HTTP/1.1 {} {}\r\ncontent-type: {}\r\ncontent-length: {}\r\n\r\n{}", status, reason,
                     content_type, body.size(), body);
}

// A chat-completions reply body whose one choice holds `content`.
inline std::string completion_body(std::string_view content) {
  std::string quoted;
  platform::json::append_string(quoted, content);
  return fmt::format(
      R"({{"id":"c1","object":"chat.completion","created":1,"model":"m","choices":[{{"index":0,"message":{{"role":"assistant","content":{}}},"finish_reason":"stop"}}],"usage":{{"prompt_tokens":3,"completion_tokens":4,"total_tokens":7}}}})",
      quoted);
}

// Answers every request with `reply` (raw bytes, head and body). With
// `hold`, it sends `reply` (possibly nothing) and then keeps the connection
// open, silent, until the client gives up. Keeps every request it received.
class FakeModelServer {
 public:
  enum class Then { Continue, Hold };
  explicit FakeModelServer(std::string reply, Then then = Then::Continue)
      : reply_(std::move(reply)),
        hold_(then == Then::Hold),
        server_([this](platform::net::testing::FakeConnection& c) { serve(c); }) {}

  std::string url() const { return server_.url("/v1/chat/completions"); }
  int connections() const { return server_.connections(); }
  std::vector<platform::net::testing::RawRequest> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve(platform::net::testing::FakeConnection& c) {
    while (auto request = c.read_request()) {
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(*request);
      }
      if (!c.send(reply_)) return;
      if (hold_) {
        c.wait_closed(std::chrono::seconds(30));
        return;
      }
    }
  }

  std::string reply_;
  bool hold_;
  std::mutex mutex_;
  std::vector<platform::net::testing::RawRequest> requests_;
  platform::net::testing::FakeHttpServer server_;  // last: its threads use the members above
};

}  // namespace vellgard::testing
