/*
 * Serves a storage source from a local folder through POSIX calls, and holds the setting and path
 * helpers the S3 and WebDAV services share. The factory validates the settings and hands the root
 * to the service, which keeps no other state. A call joins the root with a source-relative path,
 * asks the system, and turns a failing errno into a StorageError. Listed paths are relative to the
 * root again, so they can go straight back into stat or read.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>

#include "services_internal.hpp"

namespace ambrisa::library::storage {

namespace {

// Takes the code as a value, so the string work here cannot disturb it. Codes without a mapping
// stay Unexpected.
StorageError errno_error(int err, std::string_view what) {
  using C = StorageError::Category;
  C category = C::Unexpected;
  if (err == ENOENT) category = C::NotFound;
  if (err == EACCES || err == EPERM) category = C::PermissionDenied;
  if (err == ENOTDIR) category = C::NotADirectory;
  if (err == EISDIR) category = C::IsADirectory;
  return StorageError{category, false, std::string(what) + ": " + std::strerror(err)};
}

ObjectMetadata metadata_of(const struct stat& st) {
  ObjectMetadata meta;
  meta.is_directory = S_ISDIR(st.st_mode);
  // The system's size for a directory describes its own records, not its content, so folders
  // report 0.
  meta.content_length = meta.is_directory ? 0 : static_cast<std::uint64_t>(st.st_size);
  meta.last_modified = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                      std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return meta;
}

class FsService final : public Service {
 public:
  explicit FsService(std::string root) : root_(std::move(root)) {}

  std::expected<ObjectMetadata, StorageError> stat(std::string_view path) override {
    struct stat st {};
    std::string full = full_path(path);
    if (::stat(full.c_str(), &st) != 0) return std::unexpected(errno_error(errno, "stat"));
    return metadata_of(st);
  }

  // The whole folder comes back as one page: the continuation is ignored and none is set.
  std::expected<ListPage, StorageError> list_page(std::string_view folder,
                                                  const std::optional<std::string>&) override {
    std::string full = full_path(folder);
    DIR* dir = ::opendir(full.c_str());
    if (!dir) return std::unexpected(errno_error(errno, "list"));
    ListPage page;
    while (dirent* entry = ::readdir(dir)) {
      std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      // For folder "a/b" and name "c.txt" this gives "a/b/c.txt"; at the root it is plain "c.txt"
      // without a leading "/".
      std::string relative = folder.empty() ? std::string(name) : std::string(folder) + "/" + std::string(name);
      struct stat st {};
      if (::stat((full + "/" + std::string(name)).c_str(), &st) != 0) continue;  // vanished or dangling link
      page.entries.push_back({relative, metadata_of(st)});
    }
    ::closedir(dir);
    // readdir promises no order, so sorting by path makes listings repeatable.
    std::sort(page.entries.begin(), page.entries.end(),
              [](const ListEntry& a, const ListEntry& b) { return a.path < b.path; });
    return page;
  }

  std::expected<std::string, StorageError> read(std::string_view path, std::uint64_t offset,
                                                std::uint64_t length) override {
    std::string full = full_path(path);
    int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno_error(errno, "open"));
    std::string out;
    out.resize(static_cast<std::size_t>(length));
    std::size_t got = 0;
    // pread may deliver less than asked, so the loop goes on from what it has. With length 10 and
    // 6 bytes left in the file, it gets 6, then 0, and returns 6 bytes.
    while (got < length) {
      ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
      if (n < 0) {
        if (errno == EINTR) continue;
        // Saved before close, which may overwrite errno.
        int err = errno;
        ::close(fd);
        return std::unexpected(errno_error(err, "read"));
      }
      // End of file is no error: the result is just shorter, or empty when the offset lies at or
      // past the end.
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    out.resize(got);
    return out;
  }

 private:
  std::string full_path(std::string_view path) const {
    return path.empty() ? root_ : join_path(root_, path);
  }
  std::string root_;
};

}  // namespace

std::expected<std::unique_ptr<Service>, std::string> make_fs_service(const Settings& settings, const Layers&) {
  if (auto ok = check_setting_names(settings, {"root"}); !ok) return std::unexpected(ok.error());
  const std::string* root = find_setting(settings, "root");
  if (!root || root->empty()) return std::unexpected("the fs service needs a root folder");
  return std::make_unique<FsService>(*root);
}

// The pointer refers into the settings and lives no longer than they do. A setting that is present
// but empty gives a pointer to an empty string, not null.
const std::string* find_setting(const Settings& settings, std::string_view name) {
  for (const auto& [key, value] : settings) {
    if (key == name) return &value;
  }
  return nullptr;
}

std::expected<void, std::string> check_setting_names(const Settings& settings,
                                                     std::initializer_list<std::string_view> known) {
  for (const auto& [key, value] : settings) {
    if (std::find(known.begin(), known.end(), key) == known.end()) {
      return std::unexpected("unknown setting " + key);
    }
  }
  return {};
}

std::string trim_slashes(std::string_view text) {
  while (!text.empty() && text.front() == '/') text.remove_prefix(1);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

// An empty side yields the other one unchanged. "a" and "a/" both join with "b" to "a/b"; a "/" at
// the start of the second part is kept.
std::string join_path(std::string_view base, std::string_view path) {
  if (base.empty()) return std::string(path);
  if (path.empty()) return std::string(base);
  std::string out(base);
  if (out.back() != '/') out.push_back('/');
  out += path;
  return out;
}

}  // namespace ambrisa::library::storage
