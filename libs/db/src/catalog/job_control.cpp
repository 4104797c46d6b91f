/*
 * Lists a space's jobs with their progress and cancels work, keeping the scan records in line with
 * it. One job is canceled by its id, and its payload then tells which scan or scan item to close;
 * a whole library's jobs are matched on the libraryId in their payloads. These cancellations run
 * in a transaction, so an error partway leaves jobs and scans as they were. clear_source_index
 * goes on to remove the library's scans and file rows.
 */
#include "ambrisa/db/catalog/job_control.hpp"
#include "ambrisa/db/catalog/library_scan_steps.hpp"

#include <string>

#include <nlohmann/json.hpp>

namespace ambrisa::db::catalog {

// Meant to be joined with AND to a query that names the jobs table "job". Jobs that have not
// failed pass, as do failed jobs of kinds not named here. A failed job of the four file kinds
// passes only while a file behind it is present: a failed hash_asset for a.jpg drops out once that
// file's row is 'missing' or gone. For a thumbnail one present source of the asset is enough. The
// ids are compared as text, because casting a malformed payload value to uuid would make the whole
// query fail.
const char* const kLiveFailedJobCondition =
    "(job.state <> 'failed' "
    "OR job.kind NOT IN ('hash_asset', 'extract_metadata', 'observe_sidecar', 'generate_thumbnail') "
    "OR (job.kind IN ('hash_asset', 'extract_metadata', 'observe_sidecar') AND EXISTS ("
    "SELECT 1 FROM library_files file WHERE file.library_id::text = job.payload->>'libraryId' "
    "AND file.relative_path = job.payload->>'relativePath' AND file.state <> 'missing')) "
    "OR (job.kind = 'generate_thumbnail' AND EXISTS ("
    "SELECT 1 FROM asset_sources source JOIN library_files file ON file.library_id = source.library_id "
    "AND file.relative_path = source.relative_path "
    "WHERE source.asset_id::text = job.payload->>'assetId' AND file.state <> 'missing')))";

namespace {

using platform::Uuid;

// Clearing the lease along with the state matters: a worker still busy with the job then no longer
// passes the checks for a running job under its own lease, such as the one in
// finish_job_settling_scan_item.
constexpr std::string_view kCancelSet =
    "state = 'canceled', lease_owner = NULL, lease_expires_at = NULL, pause_requested = false, updated_at = now()";

// The text member of a payload object; none for another form.
std::optional<std::string> payload_text(const nlohmann::json& payload, const char* key) {
  auto found = payload.find(key);
  if (found == payload.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// A malformed id counts as absent, just like a missing one, so callers have a single case to
// handle.
std::optional<Uuid> payload_uuid(const nlohmann::json& payload, const char* key) {
  auto text = payload_text(payload, key);
  if (!text) return std::nullopt;
  auto id = Uuid::parse(*text);
  if (!id) return std::nullopt;
  return *id;
}

// The scan bookkeeping of a canceled job, when its payload names it.
std::expected<void, DbError> withdraw_scan_work(Connection& conn, const CanceledJob& job) {
  // With exceptions turned off, invalid JSON gives a discarded value, which is not an object. The
  // job can then still be canceled, only without scan bookkeeping.
  const nlohmann::json payload = nlohmann::json::parse(job.payload.text, nullptr, false);
  if (!payload.is_object()) return {};
  if (job.kind == JobKind::ImportScan) {
    auto scan = payload_uuid(payload, "scanId");
    auto library = payload_uuid(payload, "libraryId");
    if (!scan || !library) return {};
    // The returned flag is ignored on purpose of the guard inside: a scan that has already ended
    // keeps its state, and that is no error here.
    auto done = mark_library_scan_canceled(conn, *scan, *library);
    if (!done) return std::unexpected(done.error());
    return {};
  }
  // Jobs of these kinds each stand for one file of a scan, so only that file's item is closed and
  // the scan itself goes on. An item that is no longer pending keeps its outcome.
  if (job.kind == JobKind::HashAsset || job.kind == JobKind::ExtractMetadata || job.kind == JobKind::ObserveSidecar) {
    auto scan = payload_uuid(payload, "scanId");
    auto path = payload_text(payload, "relativePath");
    if (!scan || !path) return {};
    auto done = conn.execute(
        "UPDATE library_scan_items SET outcome = 'skipped', error = NULL, updated_at = now() "
        "WHERE scan_id = $1 AND relative_path = $2 AND outcome = 'pending'",
        {*scan, *path});
    if (!done) return std::unexpected(done.error());
  }
  return {};
}

// The source's unfinished jobs become canceled; the count.
std::expected<std::uint64_t, DbError> cancel_library_jobs(Connection& conn, const Uuid& space_id,
                                                          const Uuid& library_id) {
  // Failed and finished jobs keep their state. The payload holds the library id as text, so the id
  // is bound as a string and must match it character by character.
  return conn.execute(std::string("UPDATE jobs SET ") + std::string(kCancelSet) +
                          " WHERE space_id = $1 AND state IN ('queued', 'running', 'paused') "
                          "AND payload->>'libraryId' = $2",
                      {space_id, library_id.to_string()});
}

// Fixes the parameter order for the statements it is added to: $1 is the library and $2 the space.
// For a library of another space such a statement changes no row.
constexpr std::string_view kOwnedLibrary =
    "EXISTS (SELECT 1 FROM managed_libraries WHERE library_id = $1 AND space_id = $2)";

}  // namespace

// Running jobs come first, then queued ones; paused and failed jobs share the last group. Within a
// group the latest change leads. The limit applies after the filter, so failed jobs of vanished
// files take up no places.
std::expected<std::vector<JobSummary>, DbError> list_job_progress(const Pool& pool, const Uuid& space_id,
                                                                  std::int64_t limit) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto rows = (*conn)->query(
      std::string("SELECT job.job_id, job.kind, job.state, job.progress_completed, job.progress_total, "
                  "job.progress_detail, job.last_error, job.attempt_count, job.created_at, job.updated_at, "
                  "job.pause_requested FROM jobs job "
                  "WHERE job.space_id = $1 AND job.state IN ('queued', 'running', 'paused', 'failed') AND ") +
          kLiveFailedJobCondition +
          " ORDER BY CASE job.state WHEN 'running' THEN 0 WHEN 'queued' THEN 1 ELSE 2 END, job.updated_at DESC "
          "LIMIT $2",
      {space_id, limit});
  if (!rows) return std::unexpected(rows.error());
  return read_job_summary_row(*rows);
}

std::expected<std::uint64_t, DbError> cancel_orphaned_running_scans(const Pool& pool, const Uuid& space_id) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  return (*conn)->execute(
      "UPDATE library_scans SET state = 'canceled', completed_at = now() WHERE state = 'running' "
      "AND NOT EXISTS (SELECT 1 FROM managed_libraries library "
      "WHERE library.library_id = library_scans.library_id AND library.space_id = $1)",
      {space_id});
}

std::expected<bool, DbError> cancel_job_and_scan_work(const Pool& pool, const Uuid& space_id, const Uuid& job_id) {
  auto tx = pool.begin();
  if (!tx) return std::unexpected(tx.error());
  auto canceled = cancel_job(**tx, space_id, job_id);
  if (!canceled) return std::unexpected(canceled.error());
  // Nothing was canceled, so there is no scan work to withdraw, and false tells the caller so
  // without an error.
  if (!*canceled) {
    if (auto done = tx->rollback(); !done) return std::unexpected(done.error());
    return false;
  }
  if (auto withdrawn = withdraw_scan_work(**tx, **canceled); !withdrawn) return std::unexpected(withdrawn.error());
  if (auto done = tx->commit(); !done) return std::unexpected(done.error());
  return true;
}

// Returns the number of canceled jobs, not of scans. Jobs are updated before scans, the order also
// used by cancel_job_and_scan_work and mark_library_scan_failed_under_lease, so these paths do not
// lock the two kinds of row in opposite orders.
std::expected<std::uint64_t, DbError> stop_library_scan(const Pool& pool, const Uuid& space_id,
                                                        const Uuid& library_id) {
  auto tx = pool.begin();
  if (!tx) return std::unexpected(tx.error());
  auto canceled = cancel_library_jobs(**tx, space_id, library_id);
  if (!canceled) return std::unexpected(canceled.error());
  auto ended = (*tx)->execute(std::string("UPDATE library_scans SET state = 'canceled', completed_at = now() "
                                          "WHERE library_id = $1 AND state = 'running' AND ") +
                                  std::string(kOwnedLibrary),
                              {library_id, space_id});
  if (!ended) return std::unexpected(ended.error());
  if (auto done = tx->commit(); !done) return std::unexpected(done.error());
  return *canceled;
}

// The jobs are canceled first, so that unfinished work loses its lease before the rows it deals
// with go away. The result is the number of deleted file rows; the count of canceled jobs is
// dropped.
std::expected<std::uint64_t, DbError> clear_source_index(const Pool& pool, const Uuid& space_id,
                                                         const Uuid& source_id) {
  auto tx = pool.begin();
  if (!tx) return std::unexpected(tx.error());
  if (auto canceled = cancel_library_jobs(**tx, space_id, source_id); !canceled) {
    return std::unexpected(canceled.error());
  }
  const std::string owned(kOwnedLibrary);
  // The file rows refer to their last scan, so they let go of the scans first.
  for (const std::string& statement :
       {"UPDATE library_files SET last_seen_scan_id = NULL WHERE library_id = $1 AND " + owned,
        "DELETE FROM library_scans WHERE library_id = $1 AND " + owned}) {
    if (auto done = (*tx)->execute(statement, {source_id, space_id}); !done) return std::unexpected(done.error());
  }
  auto deleted = (*tx)->execute("DELETE FROM library_files WHERE library_id = $1 AND " + owned, {source_id, space_id});
  if (!deleted) return std::unexpected(deleted.error());
  if (auto done = tx->commit(); !done) return std::unexpected(done.error());
  return *deleted;
}

}  // namespace ambrisa::db::catalog
