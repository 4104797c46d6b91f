/*
 * Lists one folder, without descending, as entries with name, kind, size and modification time.
 * The folder is opened once, and both the reading and the stat of each entry go through that
 * descriptor. A folder that can't be opened or read fails the whole call, while a failed stat is
 * kept in its own entry and the listing goes on.
 */
#include "ambrisa/platform/folder_listing.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace ambrisa::platform {
namespace {

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

EntryKind kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return EntryKind::Directory;
  if (S_ISREG(mode)) return EntryKind::Regular;
  if (S_ISLNK(mode)) return EntryKind::Symlink;
  return EntryKind::Other;
}

// The modification time as the standard library's file clock gives it.
std::filesystem::file_time_type modified_of(const struct stat& st) {
  const auto since_epoch = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return std::chrono::file_clock::from_sys(std::chrono::sys_time<std::chrono::nanoseconds>(since_epoch));
}

}  // namespace

std::expected<std::vector<FolderEntry>, std::error_code> list_folder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    // Saved before close, which may overwrite errno.
    const auto error = last_error();
    ::close(fd);
    return std::unexpected(error);
  }
  std::vector<FolderEntry> entries;
  std::error_code failure;
  for (;;) {
    // readdir returns null both at the end and on an error; only errno tells them apart, so it
    // must be zero before the call.
    errno = 0;
    const dirent* item = ::readdir(dir);
    if (item == nullptr) {
      if (errno != 0) failure = last_error();
      break;
    }
    if (std::strcmp(item->d_name, ".") == 0 || std::strcmp(item->d_name, "..") == 0) continue;
    FolderEntry entry;
    entry.name = item->d_name;
    // Relative to the open folder: no walk of the whole path per entry.
    struct stat st {};
    // Links are described themselves rather than followed, so a dangling link still gets its kind
    // and no error.
    if (::fstatat(fd, item->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      entry.error = last_error();
    } else {
      entry.kind = kind_of(st.st_mode);
      entry.size = static_cast<std::uint64_t>(st.st_size);
      entry.modified = modified_of(st);
    }
    entries.push_back(std::move(entry));
  }
  ::closedir(dir);  // closes fd as well
  if (failure) return std::unexpected(failure);
  return entries;
}

}  // namespace ambrisa::platform
