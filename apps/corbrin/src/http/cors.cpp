/*
 * Adds the cross-origin headers that let browser pages on listed origins read the answers.
 * Preflights and ordinary answers share two steps, the vary line and the allowed origin, and then
 * each adds its own headers. An origin off the list is not refused here: its answer merely lacks
 * the allow-origin header, and the browser acts on that.
 */
#include "http/cors.hpp"

#include <algorithm>

namespace corbrin {
namespace {

constexpr const char* kVary = "origin, access-control-request-method, access-control-request-headers";

// Appended rather than set, so that a vary header from another layer stays.
void add_vary(HttpResponse& response) { response.add_header("vary", kVary); }

void add_allow_origin(const CorsPolicy& policy, const HttpRequest& request, HttpResponse& response) {
  const auto origin = request.header("origin");
  if (!origin) return;
  // The match is on exact text, so scheme, port and letter case all count.
  const bool allowed = std::ranges::any_of(policy.allowed_origins, [&](const std::string& o) { return o == *origin; });
  if (allowed) response.set_header("access-control-allow-origin", std::string(*origin));
}

}  // namespace

HttpResponse cors_preflight(const CorsPolicy& policy, const HttpRequest& request) {
  HttpResponse response;
  response.status = 200;
  add_vary(response);
  add_allow_origin(policy, request, response);
  response.set_header("access-control-allow-methods", "GET,POST");
  response.set_header("access-control-allow-headers", "authorization,content-type,if-none-match,range");
  return response;
}

void cors_decorate(const CorsPolicy& policy, const HttpRequest& request, HttpResponse& response) {
  add_vary(response);
  add_allow_origin(policy, request, response);
  response.set_header("access-control-expose-headers", "accept-ranges,content-length,content-range,etag");
}

}  // namespace corbrin
