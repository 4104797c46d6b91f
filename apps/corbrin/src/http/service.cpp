#include "http/service.hpp"

#include "http/bearer.hpp"
#include "http/compression.hpp"
#include "http/handlers.hpp"
#include "http/server_error.hpp"

namespace corbrin {

Service::Service(std::vector<std::string> allowed_origins, ServerState state, boost::asio::any_io_executor blocking)
    : cors_{std::move(allowed_origins)}, state_(std::move(state)), blocking_(std::move(blocking)) {
  for (auto& route : server_routes()) router_.add(std::move(route));
}

boost::asio::awaitable<HttpResponse> Service::handle(HttpRequest request) const {
  if (request.method == "OPTIONS") co_return cors_preflight(cors_, request);
  HttpResponse response = co_await route(request);
  compress_response(request, response);
  cors_decorate(cors_, request, response);
  co_return response;
}

bool route_token_present(const Route& route, const ServerState& state, const HttpRequest& request) {
  switch (route.guard) {
    case RouteGuard::open:
      return true;
    case RouteGuard::api_token:
      return request_has_bearer(request.headers, state.api_token);
    case RouteGuard::worker_token:
      return request_has_bearer(request.headers, state.worker_token);
  }
  return false;
}

boost::asio::awaitable<HttpResponse> Service::route(const HttpRequest& request) const {
  auto matched = router_.match(request.method, request.path());
  if (auto* answer = std::get_if<HttpResponse>(&matched)) co_return std::move(*answer);
  auto& match = std::get<RouteMatch>(matched);
  // The token comes first: a caller without it learns nothing of the body's
  // rules and costs no body parse.
  if (!route_token_present(*match.route, state_, request)) {
    co_return server_error_response(server_errors::Unauthorized{});
  }
  // The state is immutable and outlives every request (each connection holds
  // the service), so handlers read it in place; one that keeps a part beyond
  // the request copies that part's handle.
  RouteContext context{state_, request, std::move(match.params), blocking_};
  co_return co_await match.route->handler(context);
}

}  // namespace corbrin
