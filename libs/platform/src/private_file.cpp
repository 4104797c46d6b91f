/*
 * Writes and reads whole files through POSIX calls, retrying those that a signal interrupts. A
 * replacement goes to a temporary file first, is synced and closed, then renamed over the target,
 * and last the folder is synced so that the new name survives a crash. Readers of the target
 * therefore see the old content or the new, not a half-written file. Failures come back as errno
 * values, except from the size-limited reader, which returns message text.
 */
#include "ambrisa/platform/private_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <system_error>

#include "ambrisa/platform/utf8.hpp"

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
    // A write may take fewer bytes than asked, so only the accepted part is dropped and the loop
    // sends the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd.get()) != 0) return std::unexpected(errno);
  // release() gives up ownership first, so the destructor does not close the number again and the
  // result of close can be reported.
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
  // A leftover temporary would make the O_EXCL create fail with EEXIST; having none is the normal
  // case.
  if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) return std::unexpected(errno);
  if (auto written = write_new_private_file(temporary, bytes); !written) {
    const int error = written.error();
    // Only a file this call created is removed: EEXIST means someone else's.
    if (error != EEXIST) ::unlink(temporary.c_str());
    return std::unexpected(error);
  }
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    // Saved before unlink, which may change errno.
    const int error = errno;
    ::unlink(temporary.c_str());
    return std::unexpected(error);
  }
  // An error from here means the target already has the new content but its folder entry may not
  // be on disk yet.
  return sync_folder(target.parent_path());
}

std::expected<std::optional<std::string>, int> read_whole_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    // A missing file is a success without a value, distinct from an empty file, which gives an
    // empty string.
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

std::expected<std::string, std::string> read_file_with_limit(const std::filesystem::path& path, std::uint64_t limit,
                                                             std::string_view label) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(std::system_category().message(errno));
  const bool capped = limit != std::numeric_limits<std::uint64_t>::max();
  // One byte past the limit is enough to notice an oversized file: a limit of 10 reads up to 11
  // bytes. The largest limit is kept as it is, since adding 1 would wrap to 0.
  const std::uint64_t wanted = capped ? limit + 1 : limit;
  std::string out;
  char buffer[65536];
  while (out.size() < wanted) {
    const std::uint64_t room = wanted - out.size();
    const ssize_t n = ::read(fd.get(), buffer, static_cast<std::size_t>(std::min<std::uint64_t>(room, sizeof buffer)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string(label) + " could not be read as UTF-8: " + std::system_category().message(errno));
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  if (!is_valid_utf8(out)) {
    return std::unexpected(std::string(label) + " could not be read as UTF-8: stream did not contain valid UTF-8");
  }
  if (out.size() <= limit) return out;
  constexpr std::uint64_t kMebibyte = 1048576;
  // Whole mebibytes are shortened: 2097152 gives "2 MiB", 1000 gives "1000-byte".
  const std::string size = limit % kMebibyte == 0 ? std::to_string(limit / kMebibyte) + " MiB"
                                                  : std::to_string(limit) + "-byte";
  return std::unexpected(std::string(label) + " exceeds the " + size + " size limit");
}

}  // namespace ambrisa::platform
