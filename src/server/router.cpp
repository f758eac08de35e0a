#include "server/router.hpp"

#include "server/handlers.hpp"
#include "server/stats.hpp"

namespace vellgard::server {

using platform::net::Request;
using platform::net::Response;

namespace {

Response preflight() {
  Response response;
  response.status = 200;
  response.headers.add("access-control-allow-origin", "*");
  response.headers.add("access-control-allow-methods", "GET,POST,OPTIONS");
  response.headers.add("access-control-allow-headers", "*");
  response.headers.add("vary", kVary);
  response.body = std::string();
  return response;
}

Response not_found() {
  Response response;
  response.status = 404;
  response.body = std::string();
  return response;
}

// A plain coroutine, the request by value in its frame. The state is the
// router's own handle, which the server keeps until every request has ended;
// it is referred to, not copied: a copy per request is an atomic count that
// every worker thread writes.
boost::asio::awaitable<Response> route(const std::shared_ptr<const AppState>& state, Request request) {
  if (request.method == "OPTIONS") co_return preflight();

  Response response;
  const std::string_view path = request.path();
  if (path == "/v1/chat/completions") {
    response = co_await chat_completions_handler(state, request);
  } else if (path == "/v1/models") {
    response = list_models_handler(*state);
  } else if (path == "/health") {
    response = health_handler();
  } else if (path == "/stats") {
    response = stats_handler(*state);
  } else {
    response = not_found();
  }
  response.headers.entries.reserve(response.headers.entries.size() + 2);
  response.headers.set("access-control-allow-origin", "*");
  response.headers.add("vary", kVary);
  co_return response;
}

}  // namespace

platform::net::Handler make_router(std::shared_ptr<const AppState> state) {
  return [state = std::move(state)](Request request) { return route(state, std::move(request)); };
}

}  // namespace vellgard::server
