/*
 * Holds the thumbnail cache to an age limit and a byte budget. The budget comes from the
 * environment; pruning walks the thumbnails folder, collects the files recognized as thumbnails,
 * and removes them oldest first while they are too old or the total is above the budget. Catalog
 * rows are deleted last, in one call for all removed paths, so an error returned from the walk
 * leaves both files and rows untouched.
 */
#include "ambrisa/tessit/branches/thumbnail_cache_pruning.hpp"

#include "ambrisa/db/catalog/source_admin.hpp"
#include "ambrisa/library/thumbnail_cache.hpp"
#include "ambrisa/platform/environment.hpp"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <system_error>
#include <vector>

namespace ambrisa::tessit {
namespace fs = std::filesystem;
namespace {

constexpr std::uint64_t kSmallestBudget = 134217728;

// Takes decimal digits after at most one plus sign: "+42" gives 42, while "++42", "-1" and " 42"
// give nothing.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Digits alone can still overflow: 18446744073709551616 is one above the 64-bit maximum and
  // gives nothing.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

struct Candidate {
  fs::path path;
  std::uint64_t size = 0;
  fs::file_time_type written;
};

}  // namespace

std::optional<std::uint64_t> thumbnail_cache_limit_bytes() {
  auto text = platform::env_unicode("AMBRISA_THUMBNAIL_CACHE_LIMIT_BYTES");
  if (!text) return std::nullopt;
  auto value = parse_u64(*text);
  // Too small a value means no limit; it is not raised to the minimum. 134217727 gives nothing,
  // 134217728 is accepted.
  if (!value || *value < kSmallestBudget) return std::nullopt;
  return value;
}

std::expected<void, std::string> prune_thumbnail_cache(const library::LibraryContext& library, std::uint64_t budget,
                                                       std::chrono::seconds max_age) {
  auto root = library.thumbnail_cache_root();
  if (!root) return std::unexpected(std::string("thumbnail cache root is unavailable"));
  const fs::path thumbnails = *root / "thumbnails";
  const auto now = fs::file_time_type::clock::now();

  // Walk the whole tree first; nothing is removed before the walk is complete.
  std::vector<Candidate> candidates;
  std::vector<fs::path> folders{thumbnails};
  std::error_code ec;
  while (!folders.empty()) {
    const fs::path folder = folders.back();
    folders.pop_back();
    fs::directory_iterator it(folder, ec), end;
    if (ec) {
      // A missing folder counts as empty, whether the cache was never filled or the folder went
      // away during the walk.
      if (ec == std::errc::no_such_file_or_directory) continue;
      return std::unexpected(ec.message());
    }
    for (; it != end; it.increment(ec)) {
      if (ec) return std::unexpected(ec.message());
      const auto status = it->symlink_status(ec);
      if (ec) return std::unexpected(ec.message());
      // symlink_status does not follow links, so skipping them here keeps the walk inside the tree
      // and free of cycles.
      if (fs::is_symlink(status)) continue;
      if (fs::is_directory(status)) {
        folders.push_back(it->path());
        continue;
      }
      // Files not recognized as thumbnails are neither counted towards the budget nor removed.
      if (library::parse_thumbnail_cache_entry(it->path(), thumbnails) != library::ThumbnailCacheEntryKind::Thumbnail) {
        continue;
      }
      const auto size = it->file_size(ec);
      if (ec) return std::unexpected(ec.message());
      const auto written = it->last_write_time(ec);
      if (ec) return std::unexpected(ec.message());
      candidates.push_back({it->path(), size, written});
    }
  }

  // Oldest first; equal times by path, component by component.
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.written != b.written) return a.written < b.written;
    return a.path.compare(b.path) < 0;
  });
  std::uint64_t total = 0;
  for (const auto& c : candidates) total += c.size;
  // The cut-off is now minus the maximum age, never before the Unix epoch.
  const auto now_system = std::chrono::file_clock::to_sys(now);
  const auto since_epoch = std::chrono::duration_cast<std::chrono::seconds>(now_system.time_since_epoch());
  // With a maximum age of 5000 s and a clock at 1000 s, min picks 1000 and the cut-off is 0, not
  // -4000.
  const auto cut_off = std::chrono::file_clock::from_sys(
      std::chrono::sys_time<std::chrono::seconds>(since_epoch - std::min(max_age, since_epoch)));

  std::vector<std::string> removed;
  for (const auto& c : candidates) {
    // With sizes 60, 50 and 40, none too old, and a budget of 100, the total of 150 drops to 90
    // after the first removal and the other two stay. A total equal to the budget is kept.
    if (!(c.written < cut_off || total > budget)) continue;
    // A file that cannot be removed matches neither branch: it keeps its row and its share of the
    // total, so newer files may go in its place.
    if (fs::remove(c.path, ec)) {
      total = total > c.size ? total - c.size : 0;
      removed.push_back(c.path.string());
    } else if (!ec) {
      removed.push_back(c.path.string());  // already gone: its row goes too
    }
  }

  std::erase_if(removed, [](const std::string& path) { return !platform::is_valid_utf8(path); });
  if (removed.empty()) return {};
  const db::Pool* pool = library.catalog();
  // Without a catalog there are no rows to delete, and removing the files was enough.
  if (pool == nullptr) return {};
  auto deleted = db::catalog::delete_thumbnail_artifacts_at(*pool, removed);
  // The files are already gone when this error is returned.
  if (!deleted) return std::unexpected(deleted.error().message());
  return {};
}

}  // namespace ambrisa::tessit
