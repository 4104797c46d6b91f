/*
 * Keeps the previews made for analysis within a budget and asks again for face previews whose
 * files are gone. The budget is the environment limit when that is valid, else a share of the
 * images with grid thumbnails. Pruning removes files and rows over the budget it is given, while
 * repair goes through request_analysis_escalation, which works out the budget itself before it
 * requests a thumbnail. Pruning and repair both handle a limited number of rows per pass.
 */
#include "ambrisa/tessit/analysis_previews.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <system_error>

#include "ambrisa/db/catalog/analysis_previews.hpp"
#include "ambrisa/db/catalog/curation_candidates.hpp"
#include "ambrisa/db/catalog/thumbnail_jobs.hpp"
#include "ambrisa/library/catalog.hpp"
#include "ambrisa/library/thumbnails.hpp"
#include "ambrisa/ml/composite_curation.hpp"
#include "ambrisa/tessit/branches/pet_branch.hpp"

namespace ambrisa::tessit {

// Accepts a whole decimal number from 1 to 5000 with at most one leading plus, so "+250" gives
// 250. "0", "5001", "12x" and an empty text give no limit, and analysis_preview_budget then
// computes a share.
std::optional<std::uint64_t> high_res_preview_limit() {
  const char* raw = std::getenv("AMBRISA_FACE_HIGH_RES_PREVIEW_LIMIT");
  if (raw == nullptr) return std::nullopt;
  std::string_view text(raw);
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint16_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty() || value < 1 || value > 5000) {
    return std::nullopt;
  }
  return value;
}

// Without an environment limit this is a twentieth of the image count, rounded up and at least 1:
// 41 images give (41 + 19) / 20 = 3, and no images give 1. A negative count is taken as 0.
std::expected<std::uint64_t, std::string> analysis_preview_budget(const db::Pool& pool,
                                                                  const platform::Uuid& space_id) {
  if (auto limit = high_res_preview_limit()) return *limit;
  auto grids = db::catalog::count_grid_thumbnailed_images(pool, space_id);
  if (!grids) return std::unexpected(grids.error().message());
  return std::max<std::uint64_t>(1, (static_cast<std::uint64_t>(std::max<std::int64_t>(*grids, 0)) + 19) / 20);
}

std::expected<std::uint64_t, std::string> prune_analysis_previews(
    const db::Pool& pool, const library::LibraryContext& library, const platform::Uuid& space_id,
    std::uint64_t budget, const std::function<void(const std::string&)>& log_line) {
  auto rows = db::catalog::list_analysis_previews_over_budget(pool, space_id, budget, kAnalysisPreviewsPrunedPerPass);
  if (!rows) return std::unexpected(rows.error().message());
  std::uint64_t removed = 0;
  for (const auto& row : *rows) {
    auto asset = library::catalog::fetch_asset_original(pool, row.asset_id);
    if (!asset) return std::unexpected(asset.error().message());
    // A row whose asset is gone has no original to derive a path from, so just the row is deleted.
    if (*asset) {
      // The file is found from the asset's current original, never from the
      // row's own path.
      auto root = library.thumbnail_cache_root();
      if (!root) return std::unexpected(root.error().message());
      const auto tier =
          (*asset)->media_kind == "video" ? library::ThumbnailTier::Grid : library::ThumbnailTier::Preview;
      const auto file = library::thumbnail_cache_path(*root, (*asset)->original_blob_hash, tier);
      // A file already gone counts as removed. After another failure the row stays, so the catalog
      // still knows of the file, and the loop moves on.
      if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
        if (log_line) {
          log_line("tessit could not remove analysis preview: " + std::error_code(errno, std::generic_category()).message());
        }
        continue;
      }
    }
    auto deleted = db::catalog::delete_thumbnail_artifact(pool, row.asset_id, "preview");
    if (!deleted) return std::unexpected(deleted.error().message());
    ++removed;
  }
  return removed;
}

std::expected<std::uint64_t, std::string> repair_missing_face_previews(const db::Pool& pool,
                                                                       const library::LibraryContext& library,
                                                                       const platform::Uuid& space_id) {
  const ml::CurationProfileIds profiles;
  auto candidates = db::catalog::face_preview_candidates(pool, space_id, profiles.face_curation,
                                                         profiles.face_identity_embedding, kFacePreviewRepairsPerPass);
  if (!candidates) return std::unexpected(candidates.error().message());
  std::uint64_t handled = 0;
  for (const auto& candidate : *candidates) {
    struct stat info {};
    // A regular file at the cached path needs no repair; a missing path, a directory or a failed
    // stat goes on to the request.
    if (::stat(candidate.cache_path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) continue;
    if (auto requested = request_analysis_escalation(library, candidate.asset_id); !requested) {
      return std::unexpected(requested.error().message());
    }
    // Counts accepted requests, not new thumbnails: the request also succeeds when the budget is
    // used up or the asset is gone.
    ++handled;
  }
  return handled;
}

}  // namespace ambrisa::tessit
