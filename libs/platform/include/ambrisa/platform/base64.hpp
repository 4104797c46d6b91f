#pragma once

// Base64 with the standard alphabet (RFC 4648 section 4) and "=" padding, the
// form of data URLs and of bytes inside JSON and SVG documents.
#include <string>
#include <string_view>

namespace ambrisa::platform {

[[nodiscard]] std::string base64_encode(std::string_view bytes);

}  // namespace ambrisa::platform
