#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace ambrisa::runtime {

bool is_lower_hex_sha256(const std::string& text);

// Opens a file read-only and flushes it to the storage device.
std::expected<void, std::string> flush_file(const std::filesystem::path& path);

}  // namespace ambrisa::runtime
