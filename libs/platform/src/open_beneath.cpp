#include "ambrisa/platform/open_beneath.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ambrisa::platform {
namespace {

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

// 1: openat2 works here, 0: not tried yet, -1: the kernel or a sandbox refuses it.
std::atomic<int> openat2_usable{0};

// The components of a relative path without "." (and empty ones); none for
// a "..", or for an absolute path.
std::optional<std::vector<std::string_view>> plain_components(std::string_view relative) {
  if (relative.starts_with('/')) return std::nullopt;
  std::vector<std::string_view> parts;
  while (!relative.empty()) {
    const auto slash = relative.find('/');
    const std::string_view part = relative.substr(0, slash);
    relative = slash == std::string_view::npos ? std::string_view() : relative.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    parts.push_back(part);
  }
  return parts;
}

// The check alone, without building the list.
bool only_plain_components(std::string_view relative) {
  if (relative.starts_with('/')) return false;
  while (!relative.empty()) {
    const auto slash = relative.find('/');
    if (relative.substr(0, slash) == "..") return false;
    if (slash == std::string_view::npos) break;
    relative.remove_prefix(slash + 1);
  }
  return true;
}

std::error_code outside() { return std::make_error_code(std::errc::cross_device_link); }

}  // namespace

// Every folder on the way is opened with O_NOFOLLOW|O_DIRECTORY from the one
// before, so a link anywhere stops the walk.
std::expected<UniqueFd, std::error_code> open_beneath_by_walk(int folder, const std::filesystem::path& relative,
                                                              int flags) {
  const auto components = plain_components(relative.native());
  if (!components) return std::unexpected(outside());
  const std::vector<std::string_view>& parts = *components;
  if (parts.empty()) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  UniqueFd current;
  int at = folder;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    UniqueFd next(::openat(at, std::string(parts[i]).c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) {
      // A link in place of a folder answers ENOTDIR to O_DIRECTORY|O_NOFOLLOW.
      const auto error = last_error();
      if (error == std::errc::not_a_directory) {
        UniqueFd probe(::openat(at, std::string(parts[i]).c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        if (probe.valid() && ::fstat(probe.get(), &st) == 0 && S_ISLNK(st.st_mode)) {
          return std::unexpected(std::make_error_code(std::errc::too_many_symbolic_link_levels));
        }
      }
      return std::unexpected(error);
    }
    current = std::move(next);
    at = current.get();
  }
  UniqueFd file(::openat(at, std::string(parts.back()).c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
  if (!file.valid()) return std::unexpected(last_error());
  return file;
}

namespace {

// openat2 with these resolve flags; none where the system lacks the call (or
// a rename raced the lookup), for the caller's walk to answer instead.
std::optional<std::expected<UniqueFd, std::error_code>> open_resolved(int folder, const char* path, int flags,
                                                                      std::uint64_t resolve) {
  if (openat2_usable.load(std::memory_order_relaxed) < 0) return std::nullopt;
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_NOFOLLOW | O_CLOEXEC);
  how.resolve = resolve;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, folder, path, &how, sizeof how);
    if (fd >= 0) {
      openat2_usable.store(1, std::memory_order_relaxed);
      return UniqueFd(static_cast<int>(fd));
    }
    if (errno == EINTR) continue;
    // A kernel without the call, or a sandbox that refuses it from the start.
    if (errno == ENOSYS || (errno == EPERM && openat2_usable.load(std::memory_order_relaxed) == 0)) {
      openat2_usable.store(-1, std::memory_order_relaxed);
      return std::nullopt;
    }
    // A rename raced the lookup: the walk does not need a retry.
    if (errno == EAGAIN) return std::nullopt;
    return std::unexpected(last_error());
  }
}

}  // namespace

std::expected<UniqueFd, std::error_code> open_beneath(int folder, const std::filesystem::path& relative, int flags) {
  // RESOLVE_BENEATH lets a ".." through while it stays inside; the place a
  // path spells is only certain without one.
  if (!only_plain_components(relative.native())) return std::unexpected(outside());
  if (auto opened = open_resolved(folder, relative.c_str(), flags,
                                  RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS)) {
    return std::move(*opened);
  }
  return open_beneath_by_walk(folder, relative, flags);
}

std::expected<UniqueFd, std::error_code> open_without_links_by_walk(const std::filesystem::path& path, int flags) {
  std::string_view relative = path.native();
  if (!relative.starts_with('/')) return open_beneath_by_walk(AT_FDCWD, path, flags);
  while (relative.starts_with('/')) relative.remove_prefix(1);
  UniqueFd top(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!top.valid()) return std::unexpected(last_error());
  return open_beneath_by_walk(top.get(), std::filesystem::path(std::string(relative)), flags);
}

std::expected<UniqueFd, std::error_code> open_without_links(const std::filesystem::path& path, int flags) {
  if (!only_plain_components(path.relative_path().native())) return std::unexpected(outside());
  if (auto opened = open_resolved(AT_FDCWD, path.c_str(), flags, RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS)) {
    return std::move(*opened);
  }
  return open_without_links_by_walk(path, flags);
}

std::expected<UniqueFd, std::error_code> open_folder(const std::filesystem::path& folder) {
  UniqueFd fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(last_error());
  return fd;
}

}  // namespace ambrisa::platform
