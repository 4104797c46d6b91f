#pragma once

// The finished HTTP service: the routes wrapped, from the inside out, by the
// body limit, compression and the cross-origin layer, with the state every
// handler receives. Immutable once built and shared by all connections.
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "http/cors.hpp"
#include "http/router.hpp"

namespace corbrin {

// Whether the request carries the token its route asks for.
bool route_token_present(const Route& route, const ServerState& state, const HttpRequest& request);

class Service {
 public:
  Service(std::vector<std::string> allowed_origins, ServerState state, boost::asio::any_io_executor blocking);

  boost::asio::awaitable<HttpResponse> handle(HttpRequest request) const;

  const Router& router() const { return router_; }

 private:
  boost::asio::awaitable<HttpResponse> route(const HttpRequest& request) const;

  Router router_;
  CorsPolicy cors_;
  ServerState state_;
  boost::asio::any_io_executor blocking_;
};

}  // namespace corbrin
