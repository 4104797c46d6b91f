#pragma once

// The two media routes of the API side: an asset's current thumbnail with its
// content tag, and its original whole or by one byte range.
#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "http/router.hpp"

namespace corbrin {

boost::asio::awaitable<HttpResponse> media_thumbnail(RouteContext& context);
boost::asio::awaitable<HttpResponse> media_original(RouteContext& context);

}  // namespace corbrin
