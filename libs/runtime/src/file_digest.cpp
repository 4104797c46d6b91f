/*
 * Supplies two small helpers for the backup code: a format check for textual SHA-256 values and a
 * flush of a file that some other process or stream wrote.
 */
#include "file_digest.hpp"
#include "ambrisa/platform/unique_fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace ambrisa::runtime {

namespace {

std::string errno_text(int code) { return std::system_category().message(code); }

}  // namespace

bool is_lower_hex_sha256(const std::string& text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    // Uppercase digits fail, as hashes are compared as exact strings.
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::expected<void, std::string> flush_file(const std::filesystem::path& path) {
  platform::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return std::unexpected(errno_text(errno));
  // The error text is built before the descriptor's owner is destroyed.
  if (::fsync(file.get()) != 0) return std::unexpected(errno_text(errno));
  return {};
}

}  // namespace ambrisa::runtime
