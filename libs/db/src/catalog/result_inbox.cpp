/*
 * Works through the two inbox tables of remote results, one for pet and one for curation jobs. The
 * caller reads a batch of pending rows, then reports each by job id as applied or failed. Applied
 * rows leave the pending set, while failed ones stay in it with their error text and sort behind
 * untried rows on later reads. Each call takes its own pooled connection, and reading neither
 * locks nor claims a row, so two readers can receive the same batch.
 */
#include "ambrisa/db/catalog/result_inbox.hpp"

#include "ambrisa/db/catalog/blob_hash.hpp"
#include "ambrisa/db/connection.hpp"
#include "ambrisa/db/row.hpp"

namespace ambrisa::db::catalog {
namespace {

// Rows never tried first, then rows that failed before; each group oldest first.
constexpr std::string_view kPendingPet =
    "SELECT job_id, space_id, asset_id, source_blob_hash, detector_profile_id, identity_profile_id, result "
    "FROM remote_pet_result_inbox WHERE state = 'pending' "
    "ORDER BY (last_error IS NOT NULL), accepted_at, job_id LIMIT $1";
// False sorts before true, so an untried row accepted at 10:00 precedes one accepted at 09:00 that
// has failed; job_id settles equal times and keeps the order stable.
constexpr std::string_view kPendingCuration =
    "SELECT job_id, space_id, asset_id, source_blob_hash, result "
    "FROM remote_curation_result_inbox WHERE state = 'pending' "
    "ORDER BY (last_error IS NOT NULL), accepted_at, job_id LIMIT $1";

// The limit is tested before a connection is taken, so a value such as 0 or 101 fails without
// touching the pool.
std::expected<QueryResult, DbError> pending_rows(const Pool& pool, std::string_view sql, std::uint16_t limit) {
  if (limit < 1 || limit > 100) return std::unexpected(DbError(DbErrorCode::InvalidInboxBatch));
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  return (*conn)->query(sql, {static_cast<std::int32_t>(limit)});
}

// Passes the column through parse_blob_hash, so callers receive the parsed hex or an error, not
// the raw text.
std::expected<std::string, DbError> blob_of(const Row& row) {
  auto text = row.get<std::string>("source_blob_hash");
  if (!text) return std::unexpected(text.error());
  auto hash = parse_blob_hash(*text);
  if (!hash) return std::unexpected(hash.error());
  return std::move(hash->hex);
}

// The affected row count is dropped, so an update that finds no pending row still succeeds.
std::expected<void, DbError> run(const Pool& pool, std::string_view sql, const Params& params) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto done = (*conn)->execute(sql, params);
  if (!done) return std::unexpected(done.error());
  return {};
}

}  // namespace

// One unreadable row fails the whole call and discards the rows already decoded. An empty list
// means that nothing is pending.
std::expected<std::vector<PendingPetResult>, DbError> read_pending_pet_results(const Pool& pool, std::uint16_t limit) {
  auto rows = pending_rows(pool, kPendingPet, limit);
  if (!rows) return std::unexpected(rows.error());
  std::vector<PendingPetResult> out;
  for (const auto& row : *rows) {
    RowReader r(row);
    // The hash starts out empty because it needs parsing; blob_of fills it once the plain columns
    // have been read without error.
    PendingPetResult item{.job_id = r.get<Uuid>("job_id"),
                          .space_id = r.get<Uuid>("space_id"),
                          .asset_id = r.get<Uuid>("asset_id"),
                          .source_blob_hash = {},
                          .detector_profile_id = r.get<Uuid>("detector_profile_id"),
                          .identity_profile_id = r.get<Uuid>("identity_profile_id"),
                          .result = r.get<Json>("result")};
    if (!r.ok()) return std::unexpected(r.error());
    auto blob = blob_of(row);
    if (!blob) return std::unexpected(blob.error());
    item.source_blob_hash = std::move(*blob);
    out.push_back(std::move(item));
  }
  return out;
}

// Follows the same steps and limits as the pet reader, but these rows carry no profile ids.
std::expected<std::vector<PendingCurationResult>, DbError> read_pending_curation_results(const Pool& pool,
                                                                                         std::uint16_t limit) {
  auto rows = pending_rows(pool, kPendingCuration, limit);
  if (!rows) return std::unexpected(rows.error());
  std::vector<PendingCurationResult> out;
  for (const auto& row : *rows) {
    RowReader r(row);
    PendingCurationResult item{.job_id = r.get<Uuid>("job_id"),
                               .space_id = r.get<Uuid>("space_id"),
                               .asset_id = r.get<Uuid>("asset_id"),
                               .source_blob_hash = {},
                               .result = r.get<Json>("result")};
    // One check covers the four reads above; the hash is read separately and reports its own
    // error.
    if (!r.ok()) return std::unexpected(r.error());
    auto blob = blob_of(row);
    if (!blob) return std::unexpected(blob.error());
    item.source_blob_hash = std::move(*blob);
    out.push_back(std::move(item));
  }
  return out;
}

// The state test makes this a one-way step: a repeated call matches nothing, so the first
// applied_at is kept. Clearing last_error removes the trace of earlier failed attempts.
std::expected<void, DbError> mark_pet_result_applied(const Pool& pool, const Uuid& job_id) {
  return run(pool,
             "UPDATE remote_pet_result_inbox SET state = 'applied', applied_at = now(), last_error = NULL "
             "WHERE job_id = $1 AND state = 'pending'",
             {job_id});
}

// Behaves as its pet counterpart does, on the curation table; the job id must come from that inbox
// to have an effect.
std::expected<void, DbError> mark_curation_result_applied(const Pool& pool, const Uuid& job_id) {
  return run(pool,
             "UPDATE remote_curation_result_inbox SET state = 'applied', applied_at = now(), last_error = NULL "
             "WHERE job_id = $1 AND state = 'pending'",
             {job_id});
}

// The row stays pending and so will be read again. The stored text also moves it behind the
// untried rows, and a later failure overwrites it, so only the latest error is kept.
std::expected<void, DbError> record_pet_result_failure(const Pool& pool, const Uuid& job_id, const std::string& error) {
  return run(pool, "UPDATE remote_pet_result_inbox SET last_error = $2 WHERE job_id = $1 AND state = 'pending'",
             {job_id, error});
}

// A failure reported after the row was applied changes nothing, because the update matches pending
// rows only.
std::expected<void, DbError> record_curation_result_failure(const Pool& pool, const Uuid& job_id,
                                                            const std::string& error) {
  return run(pool, "UPDATE remote_curation_result_inbox SET last_error = $2 WHERE job_id = $1 AND state = 'pending'",
             {job_id, error});
}

}  // namespace ambrisa::db::catalog
