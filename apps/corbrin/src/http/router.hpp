#pragma once

// The route table: exact, case-sensitive paths where a segment in braces
// matches one path segment. Unknown paths answer 404, known paths with
// another method 405 with an Allow header. GET routes also answer HEAD.
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "http/http_message.hpp"
#include "startup/server_state.hpp"

namespace corbrin {

struct RouteContext {
  const ServerState& state;
  const HttpRequest& request;
  std::map<std::string, std::string, std::less<>> params;
  // Where blocking work (catalog statements, files) runs, off the event loop.
  boost::asio::any_io_executor blocking;
};

using RouteHandler = std::function<boost::asio::awaitable<HttpResponse>(RouteContext&)>;

// Which bearer token a route asks for. The service checks it before the
// handler runs, so no route reads its body or path for a caller without it.
enum class RouteGuard { open, api_token, worker_token };

struct Route {
  std::string method;  // "GET" or "POST"
  std::string path;    // e.g. "/tessit/v1/jobs/{job_id}/preview/{worker_id}"
  std::string name;    // the handler's name
  RouteGuard guard;
  RouteHandler handler;
};

struct RouteMatch {
  const Route* route;
  std::map<std::string, std::string, std::less<>> params;
};

class Router {
 public:
  void add(Route route);
  const std::vector<Route>& routes() const { return routes_; }

  // The matching route, or the 404 / 405 answer.
  std::variant<RouteMatch, HttpResponse> match(std::string_view method, std::string_view path) const;

 private:
  std::vector<Route> routes_;
  // Each route's path split into its segments, in the order of routes_.
  std::vector<std::vector<std::string>> patterns_;
};

}  // namespace corbrin
