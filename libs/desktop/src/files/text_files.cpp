#include "files/text_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "ambrisa/platform/unique_fd.hpp"

namespace ambrisa::desktop {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int code) { return std::system_category().message(code); }

}  // namespace

std::expected<std::optional<std::string>, std::string> read_whole_file(const fs::path& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return std::unexpected(errno_text(errno));
  }
  std::string out;
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text(errno));
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return std::optional<std::string>(std::move(out));
}

std::expected<void, std::string> replace_file(const fs::path& target, const fs::path& temporary,
                                              std::string_view bytes) {
  platform::UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.valid()) return std::unexpected(errno_text(errno));
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd.get()) != 0) return std::unexpected(errno_text(errno));
  if (::close(fd.release()) != 0) return std::unexpected(errno_text(errno));
  if (::rename(temporary.c_str(), target.c_str()) != 0) return std::unexpected(errno_text(errno));
  return {};
}

fs::path json_temporary_path(const fs::path& file) {
  fs::path temporary = file;
  temporary.replace_extension("json.tmp");
  return temporary;
}

}  // namespace ambrisa::desktop
