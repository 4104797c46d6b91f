// Empties the thumbnail cache: every finished thumbnail file goes, files still
// being written stay, and the catalog rows of the removed files are deleted.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include "ambrisa/db/catalog/source_admin.hpp"
#include "ambrisa/library/thumbnail_cache.hpp"
#include "ambrisa/platform/utf8.hpp"
#include "sources/source_operations.hpp"

namespace ambrisa::commands::sources {
namespace {

namespace library = ambrisa::library;

// What lstat saw during the walk. The byte counts use this length and do not read the size again
// at removal.
struct Candidate {
  std::filesystem::path path;
  std::uint64_t length = 0;
  struct timespec modified {};
};

// scanned is the thumbnails plus the files in flight; skipped entries are not part of it. A
// thumbnail that has vanished before its removal counts in neither removed nor failed.
struct Report {
  std::uint64_t scanned = 0;
  std::uint64_t removed = 0;
  std::uint64_t removed_bytes = 0;
  std::uint64_t bytes_before = 0;
  std::uint64_t bytes_after = 0;
  std::uint64_t in_flight = 0;
  std::uint64_t skipped = 0;
  std::uint64_t failed = 0;
};

CommandError io_failure(const std::error_code& ec) {
  return library_failure(library::LibraryError::from_io(library::IoError{ec, ec.message()}));
}

// Oldest modification first, by seconds and then nanoseconds; equal times fall back to the path,
// so the removal order does not depend on the order in which the directory was read.
bool earlier(const Candidate& a, const Candidate& b) {
  if (a.modified.tv_sec != b.modified.tv_sec) return a.modified.tv_sec < b.modified.tv_sec;
  if (a.modified.tv_nsec != b.modified.tv_nsec) return a.modified.tv_nsec < b.modified.tv_nsec;
  return std::lexicographical_compare(a.path.begin(), a.path.end(), b.path.begin(), b.path.end());
}

}  // namespace

// Works in three stages: walk the tree and collect, remove the files, then delete their catalog
// rows. An error returned during the walk therefore leaves every file in place.
CommandResult clear_thumbnail_cache(const CommandCall& call) {
  COMMAND_TRY(context, command_library(call.context));
  auto root = (*context)->thumbnail_cache_root();
  if (!root) return std::unexpected(library_failure(root.error()));
  const std::filesystem::path folder = *root / "thumbnails";
  Report report;
  std::vector<Candidate> candidates;
  // An explicit stack of folders; links are counted and never followed.
  std::vector<std::filesystem::path> stack{folder};
  while (!stack.empty()) {
    std::filesystem::path current = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    std::filesystem::directory_iterator it(current, ec);
    if (ec) {
      // A missing folder counts as empty. This covers a cache that was never filled and a
      // subfolder that disappears during the walk.
      if (ec == std::errc::no_such_file_or_directory) continue;
      return std::unexpected(io_failure(ec));
    }
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
      if (ec) return std::unexpected(io_failure(ec));
      const std::filesystem::path path = it->path();
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) {
        return std::unexpected(io_failure(std::error_code(errno, std::generic_category())));
      }
      if (S_ISDIR(st.st_mode)) {
        stack.push_back(path);
        continue;
      }
      // lstat reports a link as a link, so links end up here together with sockets and other
      // special files, and their targets are not touched.
      if (!S_ISREG(st.st_mode)) {
        ++report.skipped;
        continue;
      }
      switch (library::parse_thumbnail_cache_entry(path, folder)) {
        case library::ThumbnailCacheEntryKind::NotCacheEntry: ++report.skipped; break;
        case library::ThumbnailCacheEntryKind::Temporary:
          ++report.scanned;
          // Counted but not added to the candidates, which is what keeps a file still being
          // written from being removed.
          ++report.in_flight;
          break;
        case library::ThumbnailCacheEntryKind::Thumbnail:
          ++report.scanned;
          candidates.push_back({path, static_cast<std::uint64_t>(st.st_size), st.st_mtim});
          break;
      }
    }
  }
  std::stable_sort(candidates.begin(), candidates.end(), earlier);
  for (const Candidate& c : candidates) report.bytes_before += c.length;
  std::uint64_t remaining = report.bytes_before;
  std::vector<std::string> gone;
  for (const Candidate& c : candidates) {
    // With no minimum age and a target of zero bytes every candidate goes.
    std::error_code ec;
    if (std::filesystem::remove(c.path, ec)) {
      ++report.removed;
      report.removed_bytes += c.length;
      // For files of 100, 200 and 300 bytes the start is 600; if the second cannot be removed, 400
      // bytes are removed and 200 remain. The comparison keeps the unsigned value from wrapping
      // below zero.
      remaining = remaining > c.length ? remaining - c.length : 0;
      gone.push_back(c.path.string());
    } else if (!ec) {
      gone.push_back(c.path.string());  // already gone: its row goes too
    } else {
      ++report.failed;
    }
  }
  report.bytes_after = remaining;
  // File names can hold arbitrary bytes, so paths that are not valid UTF-8 are left out of the
  // catalog call; their files have been removed all the same.
  std::erase_if(gone, [](const std::string& path) { return !platform::is_valid_utf8(path); });
  if (!gone.empty()) {
    const db::Pool* pool = (*context)->catalog();
    // The pool is asked for only when there are rows to delete, so clearing an empty cache works
    // without an open catalog. The files are already gone at this point, even if an error is
    // returned.
    if (!pool) return std::unexpected(command_errors::Catalog{"the catalog is not open"});
    auto deleted = db::catalog::delete_thumbnail_artifacts_at(*pool, gone);
    if (!deleted) return std::unexpected(catalog_failure(deleted.error()));
  }
  return nlohmann::json{{"scannedFiles", report.scanned},         {"removedFiles", report.removed},
                        {"removedBytes", report.removed_bytes},   {"bytesBefore", report.bytes_before},
                        {"bytesAfter", report.bytes_after},       {"preservedInFlight", report.in_flight},
                        {"skippedFiles", report.skipped},         {"failedRemovals", report.failed}};
}

}  // namespace ambrisa::commands::sources
