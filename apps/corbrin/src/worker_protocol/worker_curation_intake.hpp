#pragma once

// The curation result route: a checked signal bundle is parked in the curation
// result inbox and its job finished, in one transaction under the job's lease.
#include <boost/asio/awaitable.hpp>

#include "http/router.hpp"

namespace corbrin {

boost::asio::awaitable<HttpResponse> worker_curation_result(RouteContext& context);

}  // namespace corbrin
