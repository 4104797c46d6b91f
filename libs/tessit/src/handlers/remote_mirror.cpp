/*
 * Keeps a local copy of the media files in a remote source, one folder per library under the
 * thumbnail cache root. The whole remote tree is listed first; each media file is then either
 * reused, when size and time agree with the listing, or downloaded to a temporary file and renamed
 * into place. Local files that the listing no longer names are removed at the very end, which is
 * reached only when every file succeeded. Between files and between ranges the job is checked for
 * interruption, and a progress report that is refused ends the run as a lost lease.
 */
#include "ambrisa/tessit/handlers/remote_mirror.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <limits>

#include "ambrisa/library/remote_files.hpp"
#include "ambrisa/platform/sha256.hpp"
#include "ambrisa/platform/unique_fd.hpp"
#include "ambrisa/platform/utf8.hpp"
#include "ambrisa/tessit/handlers/job_steps.hpp"

#include "path_names.hpp"

namespace ambrisa::tessit::handlers {

namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kMirrorLeaseSeconds = 600;
// Entries must be lower case: extension_in lowers the file's extension but not this list, so an
// upper-case entry would never match.
constexpr std::array<std::string_view, 27> kMediaExtensions = {
    "jpg", "png", "gif", "bmp", "tif", "jxl", "raw", "dng", "arw", "cr2", "cr3", "nef", "orf", "rw2",
    "raf", "mp4", "mov", "m4v", "avi", "mkv", "jpeg", "webp", "tiff", "heic", "heif", "avif", "webm"};

LibraryError io_error(const std::error_code& ec, const std::string& what) {
  return LibraryError::from_io(library::IoError{ec, what + ": " + ec.message()});
}

// Saturates instead of wrapping, since a plain cast of a value above the signed maximum would come
// out negative.
std::int64_t capped(std::size_t value) {
  return value > static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max())
             ? std::numeric_limits<std::int64_t>::max()
             : static_cast<std::int64_t>(value);
}

std::expected<void, LibraryError> report(const db::Pool& pool, const db::Job& job, std::size_t completed,
                                         std::size_t total, const char* detail) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(catalog_error(conn.error()));
  auto reported = db::report_job_progress(**conn, job, capped(completed), capped(total), std::string(detail),
                                          kMirrorLeaseSeconds);
  if (!reported) return std::unexpected(catalog_error(reported.error()));
  // A report that goes through but is not accepted means the job is no longer held by this worker,
  // so the caller must stop.
  if (!*reported) return std::unexpected(job_error(kLeaseLost));
  return {};
}

// "/"-joined segments that are neither empty, "." nor ".."; none for a
// path with a backslash.
std::optional<std::string> normalize_relative_path(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // Outer slashes are already gone here, so "/a/b/" goes on as "a/b" and "/" is empty and refused.
  if (path.empty() || path.find('\\') != std::string_view::npos) return std::nullopt;
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto slash = path.find('/', start);
    const auto part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // An empty part comes from a doubled slash, as in "a//b". Refusing ".." keeps the joined local
    // path below the mirror's root.
    if (part.empty() || part == "." || part == "..") return std::nullopt;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return std::string(path);
}

// The download's name beside its target: the extension replaced by
// "stage-<uuid>.partial" (appended when the name has none).
fs::path temporary_path_for(const fs::path& local) {
  const auto name = local.filename().string();
  const auto parts = path_names::split(name);
  // The random part keeps two attempts at the same target from writing to one file. The ending
  // ".partial" must stay, because pruning passes over files by that extension.
  const std::string suffix = "stage-" + platform::Uuid::random_v4().to_string() + ".partial";
  if (!parts.extension) return local.parent_path() / (name + "." + suffix);
  return local.parent_path() / (std::string(parts.stem) + "." + suffix);
}

// Setting a file's time and comparing it later both go through this conversion. A different
// rounding in one of them would make unchanged files look changed.
fs::file_time_type to_file_time(std::chrono::system_clock::time_point time) {
  return std::chrono::time_point_cast<fs::file_time_type::duration>(
      std::chrono::file_clock::from_sys(std::chrono::time_point_cast<std::chrono::nanoseconds>(time)));
}

// Streams the object into a new temporary file in ranges, hashing as it
// writes; the temporary path and its digest.
std::expected<std::pair<fs::path, std::string>, LibraryError> download(const HandlerContext& context,
                                                                      const db::Job& job,
                                                                      library::SourceOperator& source,
                                                                      const std::string& listed_path,
                                                                      std::uint64_t length, const fs::path& local,
                                                                      std::size_t index, std::size_t total) {
  const auto temporary = temporary_path_for(local);
  platform::UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.valid()) return std::unexpected(io_error(std::error_code(errno, std::generic_category()), temporary.string()));
  // Each failure after the open has to leave through here, or the temporary file would stay
  // behind. The removal's own error is ignored so that the caller sees the first cause.
  const auto fail = [&](LibraryError error) -> std::expected<std::pair<fs::path, std::string>, LibraryError> {
    fd.reset();
    std::error_code ec;
    fs::remove(temporary, ec);
    return std::unexpected(std::move(error));
  };
  platform::Sha256 digest;
  std::uint64_t downloaded = 0;
  // An object of length 0 skips the loop and yields an empty file with the digest of no data.
  while (downloaded < length) {
    if (auto ok = check_job_interruption(context.pool, job); !ok) return fail(ok.error());
    // The last range is just the remainder: an object of two and a half times the limit is read as
    // two full ranges and one half.
    const std::uint64_t want = std::min<std::uint64_t>(length - downloaded, library::kMaxRangeBytes);
    auto bytes = library::read_source_range(source, listed_path, downloaded, want);
    if (!bytes) return fail(LibraryError::cloud(bytes.error()));
    // A short read fails the download. The offset moves on by the amount asked for, so accepting
    // fewer bytes would leave a gap.
    if (bytes->size() != want) {
      return fail(LibraryError::cloud(library::ProviderError::incomplete_read(want, bytes->size())));
    }
    std::size_t written = 0;
    // write may take only part of the buffer, so it continues from the bytes already written and
    // repeats a call broken off by a signal.
    while (written < bytes->size()) {
      const auto n = ::write(fd.get(), bytes->data() + written, bytes->size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // A return of 0 does not set errno, so a general I/O error stands in for it.
        const auto ec = n == 0 ? std::make_error_code(std::errc::io_error) : std::error_code(errno, std::generic_category());
        return fail(io_error(ec, temporary.string()));
      }
      written += static_cast<std::size_t>(n);
    }
    digest.update(*bytes);
    downloaded += want;
    // Passes the index without adding one, because this object is not complete yet.
    if (auto ok = report(context.pool, job, index, total, "Downloading remote file"); !ok) return fail(ok.error());
  }
  // The data is flushed before the caller renames the file, so that after a crash the final name
  // does not point at content that never reached the disk.
  if (::fsync(fd.get()) != 0) return fail(io_error(std::error_code(errno, std::generic_category()), temporary.string()));
  fd.reset();
  return std::pair{temporary, digest.hex()};
}

// The temporary file lies in the target's own folder, so the rename stays within one file system
// and replaces an existing target in a single step.
std::expected<void, std::error_code> replace_file(const fs::path& temporary, const fs::path& target) {
  std::error_code ec;
  fs::rename(temporary, target, ec);
  if (ec) return std::unexpected(ec);
  return {};
}

// Every entry below the store's root, each folder's entries right after it.
// A listing shows one level; folders deeper than 64 levels are not entered.
std::expected<void, library::storage::StorageError> list_recursive(library::storage::Handle& storage,
                                                                    const std::string& folder, int depth,
                                                                    std::vector<library::storage::ListEntry>& out) {
  auto page = storage.list(folder);
  if (!page) return std::unexpected(page.error());
  for (auto& entry : *page) {
    // A listing may contain the folder itself, and entering it again would only repeat the same
    // listing. Entries that are not entered are still returned.
    const bool descend = entry.metadata.is_directory && depth < 64 && entry.path != folder && !entry.path.empty();
    // Copied before the entry is moved into the output, since the path is still needed for the
    // descent.
    const std::string path = entry.path;
    out.push_back(std::move(entry));
    if (descend) {
      if (auto deeper = list_recursive(storage, path, depth + 1, out); !deeper) return deeper;
    }
  }
  return {};
}

// A file that cannot be read counts as different, which leads the caller to replace it.
bool file_matches_sha256(const fs::path& path, const std::string& expected) {
  auto digest = platform::sha256_file(path);
  return digest && digest->sha256 == expected;
}

}  // namespace

bool is_remote_media_file(std::string_view path) {
  const auto parts = path_names::split(path);
  if (!parts.extension || !platform::is_valid_utf8(*parts.extension)) return false;
  return path_names::extension_in(parts, kMediaExtensions);
}

// Deletes on a best-effort basis: a failed removal is ignored and an iteration error ends the
// walk. Directories stay even when they become empty.
void prune_remote_mirror(const fs::path& root, const std::unordered_set<std::string>& kept) {
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code status_ec;
    // Looks at the link itself and not at its target, so symbolic links are recognised and left
    // alone.
    const auto status = it->symlink_status(status_ec);
    if (status_ec || fs::is_directory(status) || fs::is_symlink(status)) continue;
    const auto relative = it->path().lexically_relative(root);
    if (relative.empty()) continue;
    if (relative.extension() == ".partial") continue;
    // The kept set holds "/"-joined paths relative to the root, so the local path is brought into
    // the same form before the lookup.
    if (kept.contains(platform::utf8_lossy(relative.generic_string()))) continue;
    std::error_code removed;
    fs::remove(it->path(), removed);
  }
}

// Returns the mirror's root with the files now in it, in listing order. On an error the files
// finished so far stay on disk, and a later run can reuse those whose listed size and time still
// agree.
std::expected<RemoteMirror, LibraryError> download_remote_source(const HandlerContext& context, const db::Job& job,
                                                                 library::SourceOperator& source,
                                                                 const platform::Uuid& library_id) {
  auto cache_root = context.library.thumbnail_cache_root();
  if (!cache_root) return std::unexpected(cache_root.error());
  RemoteMirror mirror{*cache_root / "remote-sources" / library_id.to_string(), {}};
  std::error_code ec;
  fs::create_directories(mirror.root, ec);
  if (ec) return std::unexpected(io_error(ec, mirror.root.string()));

  std::vector<library::storage::ListEntry> entries;
  if (auto listed = list_recursive(source.storage, "", 0, entries); !listed) {
    return std::unexpected(
        LibraryError::cloud(library::map_remote_storage_error(source.service, "list", "", listed.error())));
  }
  const auto* listing = &entries;
  const std::size_t total = listing->size();
  std::unordered_set<std::string> kept;
  for (std::size_t i = 0; i < total; ++i) {
    const auto& entry = (*listing)[i];
    if (auto ok = check_job_interruption(context.pool, job); !ok) return std::unexpected(ok.error());
    if (entry.metadata.is_directory || !is_remote_media_file(entry.path)) continue;
    auto normalized = normalize_relative_path(entry.path);
    // One path that cannot be placed below the root fails the whole job instead of being skipped.
    if (!normalized) return std::unexpected(job_error("discovered path escaped its managed-library root: " + entry.path));
    // Reused and downloaded files both have to be entered here, or the pruning at the end would
    // delete them.
    kept.insert(*normalized);
    const fs::path local = mirror.root / *normalized;
    fs::create_directories(local.parent_path(), ec);
    if (ec) return std::unexpected(io_error(ec, local.parent_path().string()));

    std::optional<fs::file_time_type> listed_time;
    if (entry.metadata.last_modified) listed_time = to_file_time(*entry.metadata.last_modified);
    // Without a listed time there is nothing to compare with, so the file is downloaded again on
    // each run.
    if (listed_time) {
      std::error_code stat_ec;
      const auto size = fs::file_size(local, stat_ec);
      const auto time = stat_ec ? fs::file_time_type{} : fs::last_write_time(local, stat_ec);
      // The times can agree because a finished download is stamped with the listed time further
      // down.
      if (!stat_ec && size == entry.metadata.content_length && time == *listed_time) {
        mirror.files.push_back(DiscoveredFile{local, size, time});
        if (auto ok = report(context.pool, job, i + 1, total, "Reusing unchanged remote file"); !ok) {
          return std::unexpected(ok.error());
        }
        continue;
      }
    }
    auto fetched = download(context, job, source, entry.path, entry.metadata.content_length, local, i, total);
    if (!fetched) return std::unexpected(fetched.error());
    const auto& [temporary, digest] = *fetched;
    // When the content turns out to be the same, the existing file is kept and the new copy
    // dropped; only its time is brought up to date.
    if (fs::is_regular_file(local, ec) && file_matches_sha256(local, digest)) {
      fs::remove(temporary, ec);
    } else if (auto replaced = replace_file(temporary, local); !replaced) {
      return std::unexpected(io_error(replaced.error(), local.string()));
    }
    if (listed_time) {
      fs::last_write_time(local, *listed_time, ec);
      if (ec) return std::unexpected(io_error(ec, local.string()));
    }
    // Size and time are read back from the disk, so the result shows what the file system actually
    // stored, not what the listing claimed.
    const auto size = fs::file_size(local, ec);
    if (ec) return std::unexpected(io_error(ec, local.string()));
    const auto time = fs::last_write_time(local, ec);
    if (ec) return std::unexpected(io_error(ec, local.string()));
    mirror.files.push_back(DiscoveredFile{local, size, time});
  }
  // Must come after the loop, because only then does the set hold every listed media file.
  prune_remote_mirror(mirror.root, kept);
  return mirror;
}

}  // namespace ambrisa::tessit::handlers
