#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace ambrisa::runtime {

struct FileDigest {
  std::string sha256_hex;
  std::uint64_t byte_length = 0;
};

// Reads a file in 1 MiB pieces through one buffer; the error is the system's text.
std::expected<FileDigest, std::string> digest_file(const std::filesystem::path& path);

bool is_lower_hex_sha256(const std::string& text);

// Opens a file read-only and flushes it to the storage device.
std::expected<void, std::string> flush_file(const std::filesystem::path& path);

}  // namespace ambrisa::runtime
