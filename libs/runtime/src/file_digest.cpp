#include "file_digest.hpp"
#include "ambrisa/platform/sha256.hpp"
#include "ambrisa/platform/unique_fd.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <system_error>
#include <vector>

namespace ambrisa::runtime {

namespace {

std::string errno_text(int code) { return std::system_category().message(code); }


}  // namespace

std::expected<FileDigest, std::string> digest_file(const std::filesystem::path& path) {
  platform::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return std::unexpected(errno_text(errno));
  platform::Sha256 context;
  std::vector<unsigned char> buffer(1024 * 1024);
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t got = ::read(file.get(), buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text(errno));
    }
    if (got == 0) break;
    context.update(buffer.data(), static_cast<std::size_t>(got));
    const auto count = static_cast<std::uint64_t>(got);
    total = total > std::numeric_limits<std::uint64_t>::max() - count ? std::numeric_limits<std::uint64_t>::max() : total + count;
  }
  std::string hex = context.hex();
  return FileDigest{std::move(hex), total};
}

bool is_lower_hex_sha256(const std::string& text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::expected<void, std::string> flush_file(const std::filesystem::path& path) {
  platform::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return std::unexpected(errno_text(errno));
  if (::fsync(file.get()) != 0) return std::unexpected(errno_text(errno));
  return {};
}

}  // namespace ambrisa::runtime
