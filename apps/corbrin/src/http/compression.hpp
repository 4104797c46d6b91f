#pragma once

// Response compression chosen from the request's accept-encoding header.
#include <optional>
#include <string>
#include <string_view>

#include "http/http_message.hpp"

namespace corbrin {

enum class ContentEncoding { zstd, br, gzip, deflate };
std::string_view encoding_name(ContentEncoding encoding);

// The encoding to use for this accept-encoding value, or none for identity.
// Highest quality wins; among equal qualities zstd, br, gzip, deflate in that order.
std::optional<ContentEncoding> negotiate_encoding(std::optional<std::string_view> accept_encoding);

// Whether a response of this shape may be compressed at all: bodies of 32
// bytes or more, not gRPC, not an image (SVG aside), not an event stream, not
// a partial answer, not already encoded.
bool is_compressible(const HttpResponse& response);

std::optional<std::string> compress(ContentEncoding encoding, std::string_view data);
std::optional<std::string> decompress(ContentEncoding encoding, std::string_view data);

// The compression layer: compresses the response when both sides allow it.
void compress_response(const HttpRequest& request, HttpResponse& response);

}  // namespace corbrin
