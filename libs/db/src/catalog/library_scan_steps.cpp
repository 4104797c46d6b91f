/*
 * Holds the database steps of a library scan, from opening it to closing it as succeeded, failed
 * or canceled. record_scanned_files stamps the files it is given with the scan's id and returns
 * the paths that need work. mark_unseen_library_files_missing relies on those stamps, so it has to
 * follow the last batch. The functions that end a scan or settle an item act only on one still
 * 'running' or 'pending', so the first result stands and a late caller changes nothing. All of
 * them work on the caller's connection.
 */
#include "ambrisa/db/catalog/library_scan_steps.hpp"

#include <nlohmann/json.hpp>

#include "ambrisa/db/jobs.hpp"
#include "ambrisa/db/row.hpp"
#include "ambrisa/json/format.hpp"

namespace ambrisa::db::catalog {

namespace {

// In the conflict branch "file" is the stored row and EXCLUDED the incoming one. Equal length and
// modification time count as unchanged content and keep the hash. A hashed file of 1000 bytes that
// comes back with 1000 bytes but a new time loses its hash, becomes 'discovered' and gets a
// 'pending' item; with the same time it stays 'hashed' and its item is 'skipped'. A 'missing' file
// that returns is processed again even if unchanged. RETURNING sees the row after the update, so
// needs_processing reflects the new state.
constexpr std::string_view kSnapshotSql =
    "WITH incoming AS ("
    " SELECT relative_path, byte_length, modified_unix_nanos"
    " FROM jsonb_to_recordset($2::jsonb) AS item(relative_path text, byte_length bigint, modified_unix_nanos bigint)"
    "), upserted AS ("
    " INSERT INTO library_files AS file (library_id, relative_path, observed_byte_length,"
    " observed_modified_unix_nanos, last_seen_scan_id)"
    " SELECT $1, relative_path, byte_length, modified_unix_nanos, $3 FROM incoming"
    " ON CONFLICT (library_id, relative_path) DO UPDATE SET"
    " observed_byte_length = EXCLUDED.observed_byte_length,"
    " observed_modified_unix_nanos = EXCLUDED.observed_modified_unix_nanos,"
    " blob_hash = CASE WHEN file.observed_byte_length = EXCLUDED.observed_byte_length"
    " AND file.observed_modified_unix_nanos = EXCLUDED.observed_modified_unix_nanos"
    " THEN file.blob_hash ELSE NULL END,"
    " state = CASE WHEN file.observed_byte_length <> EXCLUDED.observed_byte_length"
    " OR file.observed_modified_unix_nanos <> EXCLUDED.observed_modified_unix_nanos THEN 'discovered'"
    " WHEN file.state = 'missing' THEN 'discovered' ELSE file.state END,"
    " last_seen_at = now(), last_seen_scan_id = EXCLUDED.last_seen_scan_id"
    " RETURNING relative_path, (state <> 'hashed' OR blob_hash IS NULL) AS needs_processing"
    "), marked AS ("
    " INSERT INTO library_scan_items (scan_id, relative_path, outcome)"
    " SELECT $3, relative_path, CASE WHEN needs_processing THEN 'pending' ELSE 'skipped' END FROM upserted"
    " ON CONFLICT (scan_id, relative_path) DO UPDATE SET outcome = EXCLUDED.outcome, error = NULL,"
    " updated_at = now()"
    " RETURNING relative_path"
    ")"
    " SELECT upserted.relative_path, upserted.needs_processing FROM upserted"
    " JOIN marked ON marked.relative_path = upserted.relative_path";

}  // namespace

// Opening the same scan id again is harmless to the row: it stays as it is, and a scan that has
// ended is not set running again.
std::expected<void, DbError> open_library_scan(Connection& conn, const platform::Uuid& scan_id,
                                               const platform::Uuid& library_id) {
  auto inserted = conn.execute(
      "INSERT INTO library_scans (scan_id, library_id) VALUES ($1, $2) ON CONFLICT (scan_id) DO NOTHING",
      {scan_id, library_id});
  if (!inserted) return std::unexpected(inserted.error());
  return {};
}

// False means that no running scan matched both ids, for instance because it had already ended.
std::expected<bool, DbError> mark_library_scan_canceled(Connection& conn, const platform::Uuid& scan_id,
                                                        const platform::Uuid& library_id) {
  auto changed = conn.execute(
      "UPDATE library_scans SET state = 'canceled', completed_at = now() "
      "WHERE scan_id = $1 AND library_id = $2 AND state = 'running'",
      {scan_id, library_id});
  if (!changed) return std::unexpected(changed.error());
  return *changed == 1;
}

// A scan canceled in the meantime stays canceled; the caller learns this from false.
std::expected<bool, DbError> mark_library_scan_succeeded(Connection& conn, const platform::Uuid& scan_id,
                                                         const platform::Uuid& library_id) {
  auto changed = conn.execute(
      "UPDATE library_scans SET state = 'succeeded', completed_at = now() "
      "WHERE scan_id = $1 AND library_id = $2 AND state = 'running'",
      {scan_id, library_id});
  if (!changed) return std::unexpected(changed.error());
  return *changed == 1;
}

// Lets a worker fail a scan only while it still holds the job. False covers both a lost lease and
// a scan that is no longer running. Without a lease owner the comparison is with NULL, which
// matches no row.
std::expected<bool, DbError> mark_library_scan_failed_under_lease(Connection& conn, const platform::Uuid& job_id,
                                                                  const std::optional<platform::Uuid>& lease_owner,
                                                                  const platform::Uuid& scan_id,
                                                                  const platform::Uuid& library_id) {
  auto tx = Transaction::begin(conn);
  if (!tx) return std::unexpected(tx.error());
  // FOR UPDATE holds the job row until the commit, so the lease cannot be taken away between this
  // check and the scan's update.
  auto held = (*tx)->query_optional(
      "SELECT job_id FROM jobs WHERE job_id = $1 AND state = 'running' AND lease_owner = $2 FOR UPDATE",
      {job_id, lease_owner});
  if (!held) return std::unexpected(held.error());
  if (!*held) return false;  // the transaction rolls back when dropped
  auto changed = (*tx)->execute(
      "UPDATE library_scans SET state = 'failed', completed_at = now() "
      "WHERE scan_id = $1 AND library_id = $2 AND state = 'running'",
      {scan_id, library_id});
  if (!changed) return std::unexpected(changed.error());
  if (auto done = tx->commit(); !done) return std::unexpected(done.error());
  return *changed == 1;
}

// An empty optional means there is no such scan in this library; a failed query is reported as an
// error instead.
std::expected<std::optional<std::string>, DbError> library_scan_state(Connection& conn, const platform::Uuid& scan_id,
                                                                     const platform::Uuid& library_id) {
  auto row = conn.query_optional("SELECT state FROM library_scans WHERE scan_id = $1 AND library_id = $2",
                                 {scan_id, library_id});
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<std::string>{};
  auto state = (**row).get<std::string>("state");
  if (!state) return std::unexpected(state.error());
  return std::optional<std::string>(std::move(*state));
}

// Call it only after a complete pass, since files not yet reached look the same as files that are
// gone. In scan S2 a file stamped S2 is kept, while one stamped S1 or with no stamp becomes
// 'missing'. IS DISTINCT FROM is needed for the latter, because <> against NULL is never true and
// clear_source_index can leave stamps NULL. Paths under the trash folder keep their state.
std::expected<void, DbError> mark_unseen_library_files_missing(Connection& conn, const platform::Uuid& library_id,
                                                               const platform::Uuid& scan_id) {
  auto missing = conn.execute(
      "UPDATE library_files SET state = 'missing' WHERE library_id = $1 "
      "AND last_seen_scan_id IS DISTINCT FROM $2 AND relative_path NOT LIKE '.ambrisa-trash/%'",
      {library_id, scan_id});
  if (!missing) return std::unexpected(missing.error());
  return {};
}

// The batch travels as one JSON array, so the statement has three parameters whatever the number
// of files. A path must not occur twice in a batch: ON CONFLICT DO UPDATE cannot change the same
// row twice in one statement and fails. An empty batch gives an empty result. The returned paths
// do not follow the order of the input.
std::expected<std::vector<std::string>, DbError> record_scanned_files(Connection& conn,
                                                                      const platform::Uuid& library_id,
                                                                      const platform::Uuid& scan_id,
                                                                      const std::vector<ScannedFile>& files) {
  nlohmann::json rows = nlohmann::json::array();
  for (const ScannedFile& file : files) {
    rows.push_back({{"relative_path", file.relative_path},
                    {"byte_length", file.byte_length},
                    {"modified_unix_nanos", file.modified_unix_nanos}});
  }
  auto result = conn.query(kSnapshotSql, {library_id, Json{ambrisa::json::to_text(rows)}, scan_id});
  if (!result) return std::unexpected(result.error());
  std::vector<std::string> pending;
  for (const auto& row : *result) {
    auto needs = row.get<bool>("needs_processing");
    if (!needs) return std::unexpected(needs.error());
    if (!*needs) continue;
    auto path = row.get<std::string>("relative_path");
    if (!path) return std::unexpected(path.error());
    pending.push_back(std::move(*path));
  }
  return pending;
}

// A count of 0 means that the item is absent or already settled; its earlier outcome is kept.
std::expected<std::uint64_t, DbError> settle_pending_scan_item(Connection& conn, const platform::Uuid& scan_id,
                                                              std::string_view relative_path,
                                                              std::string_view outcome) {
  return conn.execute(
      "UPDATE library_scan_items SET outcome = $3, error = NULL, updated_at = now() "
      "WHERE scan_id = $1 AND relative_path = $2 AND outcome = 'pending'",
      {scan_id, relative_path, outcome});
}

// Finishes a job and settles its scan item in one statement, so neither can happen alone. False
// means the lease was lost and nothing was changed.
std::expected<bool, DbError> finish_job_settling_scan_item(Connection& conn, const Job& job,
                                                           const platform::Uuid& scan_id,
                                                           std::string_view relative_path, std::string_view outcome) {
  if (!job.lease_owner) return std::unexpected(DbError(DbErrorCode::JobHasNoLease));
  // The job row is locked before the item, in the order of the two
  // statements' own transaction, so that a cancellation locking both in that
  // order cannot deadlock with it.
  static const std::string sql =
      "WITH job AS (SELECT job_id FROM jobs WHERE job_id = $1 AND state = 'running' AND lease_owner = $2 FOR UPDATE), "
      "item AS (SELECT relative_path FROM library_scan_items WHERE scan_id = $3 AND relative_path = $4 "
      "AND outcome = 'pending' AND EXISTS (SELECT 1 FROM job) FOR UPDATE), "
      "finished AS (" + finish_job_sql() + " AND EXISTS (SELECT 1 FROM item) RETURNING job_id), "
      "settled AS (UPDATE library_scan_items SET outcome = $5, error = NULL, updated_at = now() "
      "WHERE scan_id = $3 AND relative_path = $4 AND outcome = 'pending' AND EXISTS (SELECT 1 FROM finished) "
      "RETURNING relative_path) "
      "SELECT EXISTS (SELECT 1 FROM job) AS leased, EXISTS (SELECT 1 FROM finished) AS finished, "
      "EXISTS (SELECT 1 FROM settled) AS settled";
  // Each part of the statement depends on the rows of the one before, which sets the order job,
  // item, finished, settled. The text of finish_job_sql() is placed in the middle, so it has to
  // share this numbering of parameters and end in a WHERE condition that can be extended with AND.
  auto rows = conn.query_prepared(sql, {job.job_id, *job.lease_owner, scan_id, relative_path, outcome});
  if (!rows) return std::unexpected(rows.error());
  // The final SELECT reads from no table and so yields one row even when nothing matched; the
  // three flags carry the result.
  if (rows->empty()) return std::unexpected(DbError(ClientError::of(ClientError::Kind::RowNotFound)));
  const auto row = (*rows)[0];
  auto leased = row.get<bool>("leased");
  auto finished = row.get<bool>("finished");
  auto settled = row.get<bool>("settled");
  if (!leased) return std::unexpected(leased.error());
  if (!finished) return std::unexpected(finished.error());
  if (!settled) return std::unexpected(settled.error());
  // A lost lease is an expected outcome and is told apart from a held lease whose item is no
  // longer pending. In that second case leased is true but finished and settled are false, the job
  // stays unfinished, and the caller gets an error.
  if (!*leased) return false;
  // With both rows locked, the job finishes exactly when its item settles.
  if (!*finished || !*settled) return std::unexpected(DbError(DbErrorCode::InvalidLibraryScanOutcome));
  return true;
}

// The message is stored with the item. False means the item was not pending, so a result recorded
// earlier is not overwritten by this failure.
std::expected<bool, DbError> mark_pending_scan_item_failed(Connection& conn, const platform::Uuid& scan_id,
                                                           std::string_view relative_path, std::string_view error) {
  auto changed = conn.execute(
      "UPDATE library_scan_items SET outcome = 'failed', error = $3, updated_at = now() "
      "WHERE scan_id = $1 AND relative_path = $2 AND outcome = 'pending'",
      {scan_id, relative_path, error});
  if (!changed) return std::unexpected(changed.error());
  return *changed == 1;
}

}  // namespace ambrisa::db::catalog
