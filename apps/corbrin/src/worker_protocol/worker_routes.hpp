#pragma once

// The handlers of the worker protocol under /tessit/v1: registration,
// heartbeat, claims by kind, the job preview and the result intake.
#include <boost/asio/awaitable.hpp>

#include "http/router.hpp"

namespace corbrin {

boost::asio::awaitable<HttpResponse> worker_register(RouteContext& context);
boost::asio::awaitable<HttpResponse> worker_heartbeat(RouteContext& context);
boost::asio::awaitable<HttpResponse> worker_claim(RouteContext& context);
boost::asio::awaitable<HttpResponse> worker_pet_claim(RouteContext& context);
boost::asio::awaitable<HttpResponse> worker_curation_claim(RouteContext& context);
boost::asio::awaitable<HttpResponse> worker_job_preview(RouteContext& context);
boost::asio::awaitable<HttpResponse> worker_semantic_result(RouteContext& context);

}  // namespace corbrin
