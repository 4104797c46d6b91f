#pragma once

#include "http/router.hpp"

namespace corbrin {

// The fifteen routes in registration order, each with its handler.
std::vector<Route> server_routes();

// The two JSON records the probes and the capabilities route answer.
std::string health_status_json(std::string_view status);
std::string system_capabilities_json(const ServerState& state);

}  // namespace corbrin
