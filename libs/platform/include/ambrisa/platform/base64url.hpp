#pragma once

// URL-safe Base64 (the RFC 4648 section 5 alphabet) without "=" padding, the
// form of tokens, secrets and cursors that travel in URLs.
#include <optional>
#include <string>
#include <string_view>

namespace ambrisa::platform {

[[nodiscard]] std::string base64url_encode(std::string_view bytes);

// The bytes of an unpadded text, or none when it holds a character outside
// the alphabet, has a length no encoding gives, or leaves unused bits set
// (so that every byte string has exactly one text).
[[nodiscard]] std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace ambrisa::platform
