#pragma once

// Bytes from the operating system's cryptographic random source, for
// secrets and tokens.
#include <cstddef>
#include <expected>
#include <string>
#include <system_error>

namespace ambrisa::platform {

// `count` random bytes, or the system's error when the source fails.
[[nodiscard]] std::expected<std::string, std::error_code> secure_random_bytes(std::size_t count);

}  // namespace ambrisa::platform
