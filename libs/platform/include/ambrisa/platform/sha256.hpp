#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace ambrisa::platform {

// A streaming SHA-256 digest.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, std::size_t size);
  void update(std::string_view data) { update(data.data(), data.size()); }
  // The digest as 64 lower-case hexadecimal characters; ends the stream.
  std::string hex();
  // The digest as its 32 raw bytes; ends the stream.
  std::string bytes();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

// The SHA-256 of a whole byte string, as 64 lower-case hexadecimal characters.
[[nodiscard]] std::string sha256_hex(std::string_view bytes);
// The SHA-256 of a whole byte string, as its 32 raw bytes.
[[nodiscard]] std::string sha256_bytes(std::string_view bytes);

// A file's SHA-256 and the number of bytes it was taken over.
struct FileDigest {
  std::string sha256;  // 64 lower-case hexadecimal characters
  std::uint64_t size = 0;
};

// Reads the file once, in 1 MiB blocks (it is never held whole), and digests
// what it read. The error is the operating system's, for open or read.
[[nodiscard]] std::expected<FileDigest, std::error_code> sha256_file(const std::filesystem::path& path);

}  // namespace ambrisa::platform
