/*
 * Brings older or interrupted catalog data into order with three separate steps: failing committed
 * uploads that lack an asset mapping, completing the system library of each space, and settling
 * depth derivations left pending. Each step first probes for the tables it needs and returns
 * success when they are absent, so it can run on a partly migrated catalog. They share no state
 * apart from the pool, and each reports its first database error.
 */
#include "startup.hpp"

#include "ambrisa/db/spaces.hpp"

#include <vector>

namespace ambrisa::db::detail {

// Marks uploads as failed when they claim to be committed but have no identity mapping for their
// space, device and client asset. It applies only while migration 33 is not recorded as
// successful, and so belongs before that migration.
std::expected<void, DbError> repair_legacy_committed_uploads(const Pool& pool) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto probe = (*conn)->query_one(
      "SELECT to_regclass('public.mobile_sync_uploads') IS NOT NULL AS uploads_exist, "
      "to_regclass('public._sqlx_migrations') IS NOT NULL AS migrations_exist");
  if (!probe) return std::unexpected(probe.error());
  RowReader r(*probe);
  const bool uploads_exist = r.get<bool>("uploads_exist");
  const bool migrations_exist = r.get<bool>("migrations_exist");
  // RowReader gathers a failed read instead of returning it, so the two flags count only after
  // this test.
  if (!r.ok()) return std::unexpected(r.error());
  if (!uploads_exist || !migrations_exist) return {};
  // A separate query, because naming _sqlx_migrations in a catalog without that table would be an
  // error; the probe above has ruled that out.
  auto done = (*conn)->query_one(
      "SELECT EXISTS (SELECT 1 FROM _sqlx_migrations WHERE version = 33 AND success = true) AS applied");
  if (!done) return std::unexpected(done.error());
  auto applied = done->get<bool>("applied");
  if (!applied) return std::unexpected(applied.error());
  if (*applied) return {};
  // A single statement, so the repair applies to the matching uploads as a whole or not at all. It
  // also clears the commit fields and raises the revision by one; repaired rows are no longer
  // 'committed' and a second run passes them by.
  auto repaired = (*conn)->execute(
      "UPDATE mobile_sync_uploads upload SET state = 'failed', last_error = 'legacy_committed_upload_missing_mapping', "
      "commit_id = NULL, commit_idempotency_key = NULL, committed_at = NULL, revision = upload.revision + 1, "
      "updated_at = now() WHERE upload.state = 'committed' AND NOT EXISTS (SELECT 1 FROM mobile_asset_identity_mappings m "
      "WHERE m.space_id = upload.space_id AND m.device_id = upload.device_id AND m.client_asset_id = upload.client_asset_id)");
  if (!repaired) return std::unexpected(repaired.error());
  return {};
}

std::expected<void, DbError> ensure_system_libraries(const Pool& pool) {
  std::vector<Uuid> spaces;
  {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(conn.error());
    // A catalog without the tables yet (a test set of migrations) has no spaces to serve.
    auto present = (*conn)->query_one(
        "SELECT to_regclass('public.spaces') IS NOT NULL AND to_regclass('public.zevir_libraries') IS NOT NULL AS ready");
    if (!present) return std::unexpected(present.error());
    auto ready = present->get<bool>("ready");
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) return {};
    auto rows = (*conn)->query("SELECT space_id FROM spaces ORDER BY space_id");
    if (!rows) return std::unexpected(rows.error());
    auto ids = read_rows<Uuid>(*rows, [](const Row& row) { return row.get<Uuid>("space_id"); });
    if (!ids) return std::unexpected(ids.error());
    // The ids are kept beyond this scope, where the connection goes back to the pool, because the
    // calls below borrow their own.
    spaces = std::move(*ids);
  }
  for (const Uuid& space : spaces) {
    // Each space has its own transaction: if the third one fails, the first two stay done and the
    // rest are not tried.
    if (auto ensured = ensure_system_library(pool, space); !ensured) return std::unexpected(ensured.error());
  }
  return {};
}

// Decides the fate of derivations pending for more than a day: adopted if an edit document uses
// their output, discarded otherwise.
std::expected<void, DbError> sweep_stale_depth_derivations(const Pool& pool) {
  {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(conn.error());
    auto present = (*conn)->query_one(
        "SELECT to_regclass('public.zevir_depth_derivations') IS NOT NULL "
        "AND to_regclass('public.zevir_edit_documents') IS NOT NULL AS ready");
    if (!present) return std::unexpected(present.error());
    auto ready = present->get<bool>("ready");
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) return {};
  }
  auto tx = pool.begin();
  if (!tx) return std::unexpected(tx.error());
  Connection& conn = tx->connection();
  // Takes the oldest rows first, at most 256 per call: a backlog of 600 needs three calls, for
  // 256, 256 and 88. SKIP LOCKED passes over rows another transaction holds, so two sweeps at once
  // share the work instead of waiting.
  auto rows = conn.query(
      "SELECT space_id, asset_id, output_depth_blob_hash FROM zevir_depth_derivations "
      "WHERE state = 'pending' AND created_at < now() - interval '1 day' "
      "ORDER BY created_at LIMIT 256 FOR UPDATE SKIP LOCKED");
  if (!rows) return std::unexpected(rows.error());
  struct Stale {
    Uuid space_id;
    Uuid asset_id;
    std::string output;
  };
  auto stale = read_rows<Stale>(*rows, [](const Row& row) -> std::expected<Stale, DbError> {
    RowReader r(row);
    Stale s{r.get<Uuid>("space_id"), r.get<Uuid>("asset_id"), r.get<std::string>("output_depth_blob_hash")};
    if (!r.ok()) return std::unexpected(r.error());
    return s;
  });
  if (!stale) return std::unexpected(stale.error());
  for (const Stale& s : *stale) {
    // Adopted when the asset's edit document has a depth operation naming this
    // output; the JSON shape is checked before any member is compared.
    auto adopted = conn.query_one(
        "SELECT EXISTS (SELECT 1 FROM zevir_edit_documents d, "
        "LATERAL jsonb_array_elements(CASE WHEN jsonb_typeof(d.operations) = 'array' THEN d.operations ELSE '[]'::jsonb END) op "
        "WHERE d.space_id = $1 AND d.asset_id = $2 AND jsonb_typeof(op) = 'object' "
        "AND jsonb_typeof(op->'kind') = 'string' AND op->>'kind' IN ('depthRangeLocal', 'depthRelight', 'lensBlur') "
        "AND jsonb_typeof(op->'depthBlob') = 'string' AND op->>'depthBlob' = $3) AS adopted",
        {s.space_id, s.asset_id, s.output});
    if (!adopted) return std::unexpected(adopted.error());
    auto is_adopted = adopted->get<bool>("adopted");
    if (!is_adopted) return std::unexpected(is_adopted.error());
    // The same statement serves both outcomes; adopted_at is set for an adoption and keeps its
    // value for a discard.
    auto settled = conn.execute(
        "UPDATE zevir_depth_derivations SET state = $4, "
        "adopted_at = CASE WHEN $4 = 'adopted' THEN now() ELSE adopted_at END "
        "WHERE space_id = $1 AND asset_id = $2 AND output_depth_blob_hash = $3 AND state = 'pending'",
        {s.space_id, s.asset_id, s.output, std::string(*is_adopted ? "adopted" : "discarded")});
    if (!settled) return std::unexpected(settled.error());
  }
  // The row locks and the new states last until this commit, so an error in the loop leaves the
  // whole batch uncommitted.
  if (auto committed = tx->commit(); !committed) return std::unexpected(committed.error());
  return {};
}

}  // namespace ambrisa::db::detail
