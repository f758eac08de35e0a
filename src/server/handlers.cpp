#include "server/handlers.hpp"

#include "platform/json/value.hpp"
#include "platform/json/writer.hpp"

namespace vellgard::server {

namespace json = platform::json;
using platform::net::Response;

namespace {

Response json_reply(const json::Value& value) {
  Response response;
  response.status = 200;
  response.headers.set("content-type", "application/json");
  response.body = json::to_string(value);
  return response;
}

}  // namespace

Response list_models_handler(const AppState& state) {
  json::Object model;
  model.set("id", json::Value(state.config.llm.model));
  model.set("object", json::Value("model"));
  model.set("created", json::Value(std::uint64_t{1'700'000'000}));
  model.set("owned_by", json::Value("vellgard"));

  json::Array data;
  data.emplace_back(std::move(model));
  json::Object list;
  list.set("object", json::Value("list"));
  list.set("data", json::Value(std::move(data)));
  return json_reply(json::Value(std::move(list)));
}

Response health_handler() {
  json::Object o;
  o.set("status", json::Value("healthy"));
  o.set("service", json::Value("vellgard"));
  o.set("version", json::Value(kVersion));
  return json_reply(json::Value(std::move(o)));
}

boost::asio::awaitable<Response> chat_completions_handler(std::shared_ptr<const AppState> state,
                                                          platform::net::Request request) {
  (void)state;
  (void)request;
  Response response;
  response.status = 501;
  response.headers.set("content-type", "text/plain; charset=utf-8");
  response.body = std::string("Not Implemented");
  co_return response;
}

}  // namespace vellgard::server
