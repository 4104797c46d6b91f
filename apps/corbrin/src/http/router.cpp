/*
 * Finds the route for a method and path by comparing segments, and builds the 404 or 405 answer
 * itself when none fits. Adding a route splits its pattern once; matching splits the request path,
 * walks the routes in the order they were added and decodes parameters only for the winner. Routes
 * and patterns are parallel lists, so both must grow together.
 */
#include "http/router.hpp"

#include <optional>

namespace corbrin {
namespace {

// The segments are views into `path`, which must outlive them. "/a/b" gives "a" and "b", "/a/"
// gives "a" and an empty segment, "/" gives one empty segment, and a path without a leading slash
// gives none.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> segments;
  if (path.empty() || path.front() != '/') return segments;
  path.remove_prefix(1);
  while (true) {
    const auto slash = path.find('/');
    segments.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segments;
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes one path segment; an invalid escape is kept as it is.
std::string decode_segment(std::string_view segment) {
  std::string out;
  for (std::size_t i = 0; i < segment.size(); ++i) {
    // Two characters must follow the percent sign: "%41" becomes 4 * 16 + 1 = 65, the letter A,
    // while a trailing "%4" is copied unchanged.
    if (segment[i] == '%' && i + 2 < segment.size()) {
      const int hi = hex(segment[i + 1]);
      const int lo = hex(segment[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(segment[i]);
  }
  return out;
}

bool is_parameter(std::string_view segment) {
  return segment.size() >= 2 && segment.front() == '{' && segment.back() == '}';
}

// Whether the request's segments fit the route's pattern segments.
bool fits(const std::vector<std::string>& want, const std::vector<std::string_view>& got) {
  if (want.size() != got.size() || got.empty()) return false;
  for (std::size_t i = 0; i < want.size(); ++i) {
    // A parameter takes any non-empty segment. Literals are compared with the raw, undecoded text,
    // so an escaped letter does not match its plain form.
    if (is_parameter(want[i]) ? got[i].empty() : want[i] != got[i]) return false;
  }
  return true;
}

std::map<std::string, std::string, std::less<>> parameters(const std::vector<std::string>& want,
                                                           const std::vector<std::string_view>& got) {
  std::map<std::string, std::string, std::less<>> params;
  for (std::size_t i = 0; i < want.size(); ++i) {
    const std::string_view w = want[i];
    // Decoding after the split lets "%2F" put a slash into a value without adding a segment. For a
    // repeated name, emplace keeps the first value.
    if (is_parameter(w)) params.emplace(std::string(w.substr(1, w.size() - 2)), decode_segment(got[i]));
  }
  return params;
}

}  // namespace

void Router::add(Route route) {
  std::vector<std::string> segments;
  // The views point into `route.path`, so they are copied to strings before the route is moved.
  for (const auto segment : split_path(route.path)) segments.emplace_back(segment);
  patterns_.push_back(std::move(segments));
  routes_.push_back(std::move(route));
}

std::variant<RouteMatch, HttpResponse> Router::match(std::string_view method, std::string_view path) const {
  const std::string_view wanted = method == "HEAD" ? std::string_view("GET") : method;
  // The path is split once; the patterns were split when their routes were added.
  const auto got = split_path(path);
  std::string allow;
  for (std::size_t i = 0; i < routes_.size(); ++i) {
    const auto& route = routes_[i];
    if (!fits(patterns_[i], got)) continue;
    // The first fitting route wins. The match points into routes_, so a later add may leave it
    // dangling.
    if (route.method == wanted) return RouteMatch{&route, parameters(patterns_[i], got)};
    if (!allow.empty()) allow += ",";
    allow += route.method;
    if (route.method == "GET") allow += ",HEAD";
  }
  HttpResponse response;
  if (allow.empty()) {
    response.status = 404;
  } else {
    response.status = 405;
    response.set_header("allow", allow);
  }
  return response;
}

}  // namespace corbrin
