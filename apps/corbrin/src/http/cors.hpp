#pragma once

// The cross-origin layer: exact origins only, GET and POST, no credentials,
// no preflight cache age.
#include <string>
#include <vector>

#include "http/http_message.hpp"

namespace corbrin {

struct CorsPolicy {
  std::vector<std::string> allowed_origins;
};

// The answer to a preflight (every OPTIONS request): 200, empty body.
HttpResponse cors_preflight(const CorsPolicy& policy, const HttpRequest& request);

// Adds the cross-origin headers to the answer of any other request.
void cors_decorate(const CorsPolicy& policy, const HttpRequest& request, HttpResponse& response);

}  // namespace corbrin
