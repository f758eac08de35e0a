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

// A plain coroutine with its arguments by value: the handle and the request
// live in the coroutine frame, not in a lambda object that the caller may
// destroy while the coroutine is suspended.
boost::asio::awaitable<Response> route(std::shared_ptr<const AppState> state, Request request) {
  if (request.method == "OPTIONS") co_return preflight();

  Response response;
  const std::string_view path = request.path();
  if (path == "/v1/chat/completions") {
    response = co_await chat_completions_handler(state, std::move(request));
  } else if (path == "/v1/models") {
    response = list_models_handler(*state);
  } else if (path == "/health") {
    response = health_handler();
  } else if (path == "/stats") {
    response = stats_handler(*state);
  } else {
    response = not_found();
  }
  response.headers.set("access-control-allow-origin", "*");
  response.headers.add("vary", kVary);
  co_return response;
}

}  // namespace

platform::net::Handler make_router(std::shared_ptr<const AppState> state) {
  return [state = std::move(state)](Request request) { return route(state, std::move(request)); };
}

}  // namespace vellgard::server
