// The catalog side of the depth-correction clean-up: claiming discarded
// derivations that nothing uses any more, and recording how each ended.
#include "ambrisa/db/catalog/depth_collection.hpp"

#include <algorithm>

#include "ambrisa/db/db.hpp"

namespace ambrisa::db::catalog {

namespace {

// Accepts exactly 64 characters of lower-case hexadecimal. An empty string fails on size, and a
// hash with a single 'A' in it fails on the character test.
bool blob_hash_text(const std::string& text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

// Moves up to limit rows to 'collecting' and returns them, oldest first. A row qualifies once it
// is over 30 days old and its output hash is absent from the tables tested below. The edit tables
// are searched as text because a hash can sit anywhere inside the operations JSON. A child
// derivation in any state but 'discarded' also keeps its parent from being claimed.
std::expected<std::vector<DepthCollectionCandidate>, DbError> claim_collectable_depth_derivations(
    const Pool& pool, std::uint16_t limit) {
  // A limit of 0 or above 256 is an error, not clamped; 1 and 256 both pass.
  if (limit == 0 || limit > 256) return std::unexpected(DbError(DbErrorCode::InvalidDepthDerivation));
  auto tx = pool.begin();
  if (!tx) return std::unexpected(tx.error());
  // The SELECT locks the rows it picks until the transaction ends, so their state cannot change
  // before the UPDATE below. SKIP LOCKED makes a concurrent run pass over those rows instead of
  // waiting for them.
  Connection& conn = tx->connection();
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
    const Row& row = (*rows)[i];
    RowReader r(row);
    DepthCollectionCandidate candidate{r.get<platform::Uuid>("space_id"), r.get<platform::Uuid>("asset_id"),
                                       r.get<std::string>("output_depth_blob_hash"),
                                       r.get<std::string>("content_path")};
    if (!r.ok()) return std::unexpected(r.error());
    // The state filter admits 'collecting' as well, so a row taken over from an interrupted run
    // goes through the same statement and keeps its state.
    auto moved = conn.execute(
        "UPDATE zevir_depth_derivations SET state = 'collecting' WHERE space_id = $1 AND asset_id = $2 "
        "AND output_depth_blob_hash = $3 AND state IN ('discarded', 'collecting')",
        {candidate.space_id, candidate.asset_id, candidate.output_hash});
    if (!moved) return std::unexpected(moved.error());
    // Returning here leaves the transaction uncommitted, so one malformed hash undoes the moves
    // made for the whole batch and hands out no candidate.
    if (!blob_hash_text(candidate.output_hash))
      return std::unexpected(DbError(DbErrorCode::InvalidDepthDerivation));
    out.push_back(std::move(candidate));
  }
  // Candidates reach the caller only after 'collecting' is committed. If the run stops later, the
  // rows are still marked and the next claim can pick them up.
  if (auto committed = tx->commit(); !committed) return std::unexpected(committed.error());
  return out;
}

// Ends a claim: true gives 'collected', false gives 'retained'. Neither state is among those the
// claim query selects, so a finished row is not claimed again. A row no longer in 'collecting' is
// left as it is and the call still succeeds, so repeating it changes nothing.
std::expected<void, DbError> finish_depth_derivation_collection(const Pool& pool,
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

}  // namespace ambrisa::db::catalog
