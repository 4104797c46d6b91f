/*
 * Deletes depth correction files that are no longer referenced. One batch is claimed from the
 * database, then each candidate's file is checked, removed if it passes, and its outcome handed
 * back; a database error ends the pass.
 */
#include "ambrisa/desktop/maintenance/depth_correction_cleanup.hpp"

#include <sys/stat.h>

#include "ambrisa/db/db.hpp"
#include "ambrisa/library/safe_copy.hpp"

namespace ambrisa::desktop::maintenance {

namespace fs = std::filesystem;

bool reclaim_depth_correction_file(const fs::path& expected, const std::string& content_path,
                                   const std::string& output_hash) {
  // The recorded path must equal the path built from the hash, so a row that points elsewhere
  // cannot cause a deletion.
  if (expected.string() != content_path) return false;
  struct stat st {};
  // A file already gone counts as reclaimed. lstat does not follow links, so a symbolic link fails
  // the regular-file test instead of leading to its target.
  if (::lstat(expected.c_str(), &st) != 0) return errno == ENOENT;
  if (!S_ISREG(st.st_mode)) return false;
  // Contents that no longer match the hash are left alone.
  auto digest = library::sha256_file_hex(expected);
  if (!digest || *digest != output_hash) return false;
  std::error_code error;
  return fs::remove(expected, error) && !error;
}

void reclaim_unreferenced_depth_corrections(const fs::path& masks, const db::Pool& pool, std::ostream& diagnostics) {
  auto candidates = claim_collectable_depth_derivations(pool, kDepthCollectionBatch);
  if (!candidates) {
    diagnostics << "Depth correction cleanup deferred: " << db::format_db_error(candidates.error()) << "\n";
    return;
  }
  std::uint64_t reclaimed = 0;
  for (const auto& candidate : *candidates) {
    const bool removed =
        reclaim_depth_correction_file(masks / (candidate.output_hash + ".png"), candidate.content_path,
                                      candidate.output_hash);
    if (auto finished = finish_depth_derivation_collection(pool, candidate, removed); !finished) {
      diagnostics << "Depth correction cleanup deferred: " << db::format_db_error(finished.error()) << "\n";
      return;
    }
    if (removed && reclaimed < UINT64_MAX) ++reclaimed;
  }
  if (reclaimed > 0) diagnostics << "Reclaimed " << reclaimed << " unreferenced depth correction assets\n";
}

}  // namespace ambrisa::desktop::maintenance
