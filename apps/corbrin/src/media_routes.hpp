#pragma once

// The two media routes of the API side: an asset's current thumbnail with its
// content tag, and its original whole or by one byte range.
#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "router.hpp"

namespace corbrin {

boost::asio::awaitable<HttpResponse> media_thumbnail(RouteContext& context);
boost::asio::awaitable<HttpResponse> media_original(RouteContext& context);

// The media type of thumbnail bytes by their signature (WebP, JPEG, PNG, GIF,
// AVIF), else "application/octet-stream".
std::string_view thumbnail_content_type(std::string_view bytes);

// The quoted SHA-256 of the bytes in lower-case hexadecimal.
std::string thumbnail_entity_tag(std::string_view bytes);

}  // namespace corbrin
