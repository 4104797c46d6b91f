#include "ambrisa/platform/secure_random.hpp"

#include <sys/random.h>

#include <cerrno>

namespace ambrisa::platform {

std::expected<std::string, std::error_code> secure_random_bytes(std::size_t count) {
  std::string out(count, '\0');
  std::size_t filled = 0;
  while (filled < count) {
    // The kernel's pool (getrandom without flags blocks only until it is first seeded).
    const ssize_t got = ::getrandom(out.data() + filled, count - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::error_code(errno, std::system_category()));
    }
    filled += static_cast<std::size_t>(got);
  }
  return out;
}

}  // namespace ambrisa::platform
