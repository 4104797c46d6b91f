/*
 * Stores and withdraws model-written annotations, at most one row per asset and model profile.
 * Withdrawal keeps the row and changes its state, so a later write for the same pair reuses it and
 * makes it active again.
 */
#include "ambrisa/db/catalog/vlm_annotations.hpp"

namespace ambrisa::db::catalog {

// The conflict target needs a unique constraint on asset_id and model_profile_id. On conflict the
// new content replaces the old, while space_id keeps its stored value.
std::expected<void, DbError> upsert_vlm_annotation(const Pool& pool, const VlmAnnotationWrite& a) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto done = (*conn)->execute(
      "INSERT INTO asset_vlm_annotations (asset_id,space_id,model_profile_id,source_blob_hash,input_sha256,model_name,"
      "caption,tags,structured,state) VALUES ($1,$2,$3,$4,$5,$6,$7,$8,$9,'active') ON CONFLICT (asset_id,"
      "model_profile_id) DO UPDATE SET source_blob_hash=EXCLUDED.source_blob_hash,input_sha256=EXCLUDED.input_sha256,"
      "model_name=EXCLUDED.model_name,caption=EXCLUDED.caption,tags=EXCLUDED.tags,structured=EXCLUDED.structured,"
      "state='active',updated_at=now()",
      {a.asset_id, a.space_id, a.model_profile_id, a.source_blob_hash, a.input_sha256, a.model_name, a.caption, a.tags,
       a.structured});
  if (!done) return std::unexpected(done.error());
  return {};
}

// All three ids must match, so a caller naming another space changes nothing.
std::expected<bool, DbError> revoke_vlm_annotation(const Pool& pool, const Uuid& asset_id, const Uuid& space_id,
                                                   const Uuid& model_profile_id) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto changed = (*conn)->execute(
      "UPDATE asset_vlm_annotations SET state='revoked',updated_at=now() WHERE asset_id=$1 AND space_id=$2 AND "
      "model_profile_id=$3 AND state='active'",
      {asset_id, space_id, model_profile_id});
  if (!changed) return std::unexpected(changed.error());
  // The state test makes a repeat harmless: the first call returns true, a second one false, and
  // updated_at stays at the first revocation.
  return *changed > 0;
}

}  // namespace ambrisa::db::catalog
