#pragma once
// The streaming path and the event-stream relay that is the body of every
// streamed chat-completion reply.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/net/body_stream.hpp"
#include "platform/net/client/client.hpp"
#include "server/app_state.hpp"
#include "server/forward.hpp"
#include "types/chat.hpp"

namespace vellgard::server {

// Relays a service's event-stream body: each chunk is yielded unchanged in
// the call that received it, while the complete lines are scanned for
// `data: ` events carrying usage, whose counts go to the statistics (the llm
// or remote group and the entry of `model`). The end is logged as "Stream
// complete", a body error as "Stream mid-response disconnect" and counted in
// remote stream_mid_errors. A relay dropped early (the client went away)
// logs and counts nothing.
class SseRelayStream final : public platform::net::BodyStream {
 public:
  // The longest unfinished line kept between chunks.
  static constexpr std::size_t kMaxTail = 65'536;

  SseRelayStream(platform::net::ClientBody inner, std::string model, std::shared_ptr<SharedStats> stats,
                 bool is_local, std::chrono::steady_clock::time_point started);

  boost::asio::awaitable<Result<std::optional<std::string>, std::string>> next_chunk() override;
  bool ready() const override { return inner_.ready(); }

  // Scans one received chunk (exposed for tests that feed bytes directly).
  void scan(std::string_view chunk);

 private:
  void scan_line(std::string_view line);

  std::string line_buffer_;
  std::string model_;
  std::chrono::steady_clock::time_point started_;
  platform::net::ClientBody inner_;
  std::shared_ptr<SharedStats> stats_;
  std::uint64_t bytes_ = 0;
  bool is_local_;
};

// The streaming path: the local model server or the remote API by the
// model name and the fast local routing test; the stream's start is counted
// before sending; the reply is the service's status as an event stream
// relayed by SseRelayStream.
boost::asio::awaitable<Reply> handle_stream_request(types::ChatCompletionRequest request,
                                                    std::optional<std::string> authorization, SharedState state);

}  // namespace vellgard::server
