#include "ambrisa/platform/private_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "ambrisa/platform/unique_fd.hpp"

namespace ambrisa::platform {

std::expected<void, int> write_new_private_file(const std::filesystem::path& path, std::string_view bytes) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return std::unexpected(errno);
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd.get()) != 0) return std::unexpected(errno);
  if (::close(fd.release()) != 0) return std::unexpected(errno);
  return {};
}

std::expected<void, int> sync_folder(const std::filesystem::path& folder) {
  UniqueFd fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(errno);
  if (::fsync(fd.get()) != 0) return std::unexpected(errno);
  return {};
}

std::expected<void, int> replace_private_file(const std::filesystem::path& target,
                                              const std::filesystem::path& temporary, std::string_view bytes) {
  if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) return std::unexpected(errno);
  if (auto written = write_new_private_file(temporary, bytes); !written) {
    const int error = written.error();
    // Only a file this call created is removed: EEXIST means someone else's.
    if (error != EEXIST) ::unlink(temporary.c_str());
    return std::unexpected(error);
  }
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    return std::unexpected(error);
  }
  return sync_folder(target.parent_path());
}

std::expected<std::optional<std::string>, int> read_whole_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return std::unexpected(errno);
  }
  std::string out;
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return std::optional<std::string>(std::move(out));
}

}  // namespace ambrisa::platform
