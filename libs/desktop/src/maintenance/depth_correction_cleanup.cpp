#include "ambrisa/desktop/maintenance/depth_correction_cleanup.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "ambrisa/db/db.hpp"
#include "ambrisa/library/safe_copy.hpp"

namespace ambrisa::desktop::maintenance {

namespace fs = std::filesystem;

namespace {

bool blob_hash_text(const std::string& text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

std::expected<std::vector<DepthCollectionCandidate>, db::DbError> claim_collectable_depth_derivations(
    const db::Pool& pool, std::uint16_t limit) {
  if (limit == 0 || limit > 256) return std::unexpected(db::DbError(db::DbErrorCode::InvalidDepthDerivation));
  auto tx = pool.begin();
  if (!tx) return std::unexpected(tx.error());
  db::Connection& conn = tx->connection();
  // A row left in 'collecting' by an interrupted run is claimed again: the
  // test of other rows with the same output leaves the row itself out.
  auto rows = conn.query(
      "SELECT d.space_id, d.asset_id, d.output_depth_blob_hash, d.content_path FROM zevir_depth_derivations d "
      "WHERE d.state IN ('discarded', 'collecting') AND d.created_at < now() - interval '30 days' "
      "AND NOT EXISTS (SELECT 1 FROM assets a WHERE a.original_blob_hash = d.output_depth_blob_hash) "
      "AND NOT EXISTS (SELECT 1 FROM zevir_edit_documents e WHERE e.operations::text LIKE '%' || d.output_depth_blob_hash || '%') "
      "AND NOT EXISTS (SELECT 1 FROM zevir_edit_revisions e WHERE e.operations::text LIKE '%' || d.output_depth_blob_hash || '%') "
      "AND NOT EXISTS (SELECT 1 FROM zevir_edit_presets e WHERE e.operations::text LIKE '%' || d.output_depth_blob_hash || '%') "
      "AND NOT EXISTS (SELECT 1 FROM zevir_edit_artifacts x WHERE x.output_blob_hash = d.output_depth_blob_hash) "
      "AND NOT EXISTS (SELECT 1 FROM zevir_generation_candidates g WHERE g.patch_blob_hash = d.output_depth_blob_hash) "
      "AND NOT EXISTS (SELECT 1 FROM zevir_depth_derivations c WHERE c.parent_depth_blob_hash = d.output_depth_blob_hash "
      "  AND c.state <> 'discarded') "
      "AND NOT EXISTS (SELECT 1 FROM zevir_depth_derivations o WHERE o.output_depth_blob_hash = d.output_depth_blob_hash "
      "  AND o.state IN ('pending', 'adopted', 'collecting') "
      "  AND (o.space_id, o.asset_id) IS DISTINCT FROM (d.space_id, d.asset_id)) "
      "ORDER BY d.created_at LIMIT $1 FOR UPDATE OF d SKIP LOCKED",
      {static_cast<std::int64_t>(limit)});
  if (!rows) return std::unexpected(rows.error());
  std::vector<DepthCollectionCandidate> out;
  for (std::size_t i = 0; i < rows->size(); ++i) {
    const db::Row& row = (*rows)[i];
    db::RowReader r(row);
    DepthCollectionCandidate candidate{r.get<platform::Uuid>("space_id"), r.get<platform::Uuid>("asset_id"),
                                       r.get<std::string>("output_depth_blob_hash"),
                                       r.get<std::string>("content_path")};
    if (!r.ok()) return std::unexpected(r.error());
    auto moved = conn.execute(
        "UPDATE zevir_depth_derivations SET state = 'collecting' WHERE space_id = $1 AND asset_id = $2 "
        "AND output_depth_blob_hash = $3 AND state IN ('discarded', 'collecting')",
        {candidate.space_id, candidate.asset_id, candidate.output_hash});
    if (!moved) return std::unexpected(moved.error());
    if (!blob_hash_text(candidate.output_hash))
      return std::unexpected(db::DbError(db::DbErrorCode::InvalidDepthDerivation));
    out.push_back(std::move(candidate));
  }
  if (auto committed = tx->commit(); !committed) return std::unexpected(committed.error());
  return out;
}

std::expected<void, db::DbError> finish_depth_derivation_collection(const db::Pool& pool,
                                                                    const DepthCollectionCandidate& candidate,
                                                                    bool reclaimed) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto done = (*conn)->execute(
      "UPDATE zevir_depth_derivations SET state = $1 WHERE space_id = $2 AND asset_id = $3 "
      "AND output_depth_blob_hash = $4 AND state = 'collecting'",
      {std::string(reclaimed ? "collected" : "retained"), candidate.space_id, candidate.asset_id,
       candidate.output_hash});
  if (!done) return std::unexpected(done.error());
  return {};
}

bool reclaim_depth_correction_file(const fs::path& expected, const std::string& content_path,
                                   const std::string& output_hash) {
  if (expected.string() != content_path) return false;
  struct stat st {};
  if (::lstat(expected.c_str(), &st) != 0) return errno == ENOENT;
  if (!S_ISREG(st.st_mode)) return false;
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
