/*
 * Registers compute workers with a time-limited lease, hands out jobs only to the worker that
 * holds them, and stores the semantic results they send back. Worker leases and job leases are
 * separate: the first live in compute_workers, the second on the job row. A result is accepted
 * only while the job is running, unpaused and leased by its owner, and only if it matches the
 * job's payload. The embedding and the job's success are written in one transaction, so neither is
 * stored without the other.
 */
#include "ambrisa/db/catalog/compute_worker_leases.hpp"

#include <nlohmann/json.hpp>

#include "ambrisa/db/catalog/semantic_embeddings.hpp"
#include "ambrisa/db/row.hpp"

namespace ambrisa::db::catalog {
namespace {

using platform::Uuid;

DbError invalid_worker() { return DbError(DbErrorCode::InvalidComputeWorker); }
DbError semantic_refusal() { return DbError(DbErrorCode::InvalidSemanticEmbedding); }

// Both ends are allowed, so 15 and 300 pass while 14 and 301 do not. Callers check this before
// narrowing the value to 32 bits.
bool lease_in_bounds(std::int64_t seconds) { return seconds >= 15 && seconds <= 300; }

// With exceptions switched off, malformed text gives a discarded value instead of throwing. Such a
// value is not an object, so payload_binds rejects it without a special case.
nlohmann::json parse_json(const Json& value) { return nlohmann::json::parse(value.text, nullptr, false); }

constexpr std::string_view kJobColumns =
    "job_id, space_id, kind, state, deduplication_key, payload, attempt_count, lease_owner, progress_completed, "
    "progress_total, progress_detail, last_error, pause_requested";

}  // namespace

std::expected<void, DbError> upsert_compute_worker(const Pool& pool, const Uuid& space, const ComputeWorkerRow& worker,
                                                   std::int64_t lease_seconds) {
  if (!lease_in_bounds(lease_seconds)) return std::unexpected(invalid_worker());
  nlohmann::json capabilities = nlohmann::json::array();
  for (const auto& word : worker.capabilities) capabilities.push_back(word);
  nlohmann::json profiles = nlohmann::json::array();
  for (const auto& id : worker.model_profile_ids) profiles.push_back(id.to_string());

  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  // Registering again replaces the worker's whole description and restarts its lease from now; the
  // old expiry is not extended. Expiry is computed with the database clock, so the worker's own
  // clock plays no part.
  auto done = (*conn)->execute(
      "INSERT INTO compute_workers (space_id, worker_id, display_name, platform, architecture, capabilities, "
      "model_profile_ids, lease_expires_at) VALUES ($1, $2, $3, $4, $5, $6, $7, now() + make_interval(secs => $8::int)) "
      "ON CONFLICT (space_id, worker_id) DO UPDATE SET display_name = EXCLUDED.display_name, "
      "platform = EXCLUDED.platform, architecture = EXCLUDED.architecture, capabilities = EXCLUDED.capabilities, "
      "model_profile_ids = EXCLUDED.model_profile_ids, lease_expires_at = EXCLUDED.lease_expires_at, "
      "last_seen_at = now()",
      {space, worker.worker_id, worker.display_name, worker.platform, worker.architecture,
       Json{capabilities.dump()}, Json{profiles.dump()}, static_cast<std::int32_t>(lease_seconds)});
  if (!done) return std::unexpected(done.error());
  return {};
}

std::expected<bool, DbError> renew_compute_worker(const Pool& pool, const Uuid& space, const Uuid& worker,
                                                  std::int64_t lease_seconds) {
  if (!lease_in_bounds(lease_seconds)) return std::unexpected(invalid_worker());
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  // Renewal touches only the two times and never creates a worker, so false means it is not
  // registered in this space and has to go through upsert_compute_worker. A lease that has already
  // run out is renewed as well, since the condition does not look at it.
  auto changed = (*conn)->execute(
      "UPDATE compute_workers SET last_seen_at = now(), lease_expires_at = now() + make_interval(secs => $3::int) "
      "WHERE space_id = $1 AND worker_id = $2",
      {space, worker, static_cast<std::int32_t>(lease_seconds)});
  if (!changed) return std::unexpected(changed.error());
  return *changed == 1;
}

std::expected<std::optional<Job>, DbError> fetch_leased_job(const Pool& pool, JobKind kind, const Uuid& job,
                                                                const Uuid& space, const Uuid& worker) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  // Delegates to the overload on a connection, which callers can use to run the same check inside
  // their own transaction.
  return fetch_leased_job(**conn, kind, job, space, worker);
}

std::expected<std::optional<Job>, DbError> fetch_leased_job(Connection& conn, JobKind kind, const Uuid& job,
                                                                const Uuid& space, const Uuid& worker) {
  const std::string sql = "SELECT " + std::string(kJobColumns) +
                          " FROM jobs WHERE job_id = $1 AND space_id = $2 AND kind = $4 AND state = 'running' "
                          "AND lease_owner = $3 AND lease_expires_at >= now() AND pause_requested = false";
  auto row = conn.query_optional(sql, {job, space, worker, std::string(job_kind_text(kind))});
  if (!row) return std::unexpected(row.error());
  // An empty result covers each way of not holding the job: wrong id, space or kind, another
  // owner, an expired lease, a pause or a state other than running. The caller cannot tell them
  // apart.
  if (!*row) return std::optional<Job>();
  auto decoded = read_job_row(**row);
  if (!decoded) return std::unexpected(decoded.error());
  return std::optional<Job>(std::move(*decoded));
}

namespace {

bool profile_list_contains(const nlohmann::json& list, const std::string& text) {
  // A payload without a proper list matches no profile, and entries that are not strings are
  // skipped.
  if (!list.is_array()) return false;
  for (const auto& element : list) {
    if (element.is_string() && element.get_ref<const std::string&>() == text) return true;
  }
  return false;
}

// Ties a result to the work that was actually handed out: asset, source blob and model profile
// must all agree with the payload. The asset id is compared as a parsed UUID, so its spelling does
// not matter, whereas the blob must match character for character. The type checks come first
// because get_ref throws on a value of another type.
bool payload_binds(const nlohmann::json& payload, const SemanticResult& result) {
  if (!payload.is_object()) return false;
  const auto asset = payload.find("assetId");
  if (asset == payload.end() || !asset->is_string()) return false;
  const auto parsed = Uuid::parse(asset->get_ref<const std::string&>());
  if (!parsed || *parsed != result.asset_id) return false;
  const auto blob = payload.find("sourceBlob");
  if (blob == payload.end() || !blob->is_string() || blob->get_ref<const std::string&>() != result.source_blob) {
    return false;
  }
  const auto profiles = payload.find("analysisProfiles");
  return profiles != payload.end() && profile_list_contains(*profiles, result.model_profile_id.to_string());
}

}  // namespace

std::expected<bool, DbError> record_remote_semantic_result(const Pool& pool, const Job& job, const Uuid& space,
                                                           const SemanticResult& result) {
  if (!job.lease_owner) return std::unexpected(DbError(DbErrorCode::JobHasNoLease));
  // These checks use the caller's copy of the job and save a transaction for hopeless cases; the
  // copy may be stale, so the query below decides.
  if (job.kind != JobKind::AnalyzeSemanticAsset || job.state != JobState::Running || job.space_id != space) {
    return std::unexpected(semantic_refusal());
  }
  const Uuid owner = *job.lease_owner;
  auto tx = pool.begin();
  if (!tx) return std::unexpected(tx.error());
  // Repeats the lease conditions on the live row and locks it, so the job cannot be reassigned or
  // paused until this transaction ends.
  auto locked = (*tx)->query_optional(
      "SELECT payload FROM jobs WHERE job_id = $1 AND space_id = $2 AND kind = 'analyze_semantic_asset' "
      "AND state = 'running' AND lease_owner = $3 AND lease_expires_at >= now() AND pause_requested = false FOR UPDATE",
      {job.job_id, space, owner});
  if (!locked) return std::unexpected(locked.error());
  if (!*locked) return false;  // the transaction rolls back when dropped
  auto payload_text = (**locked).get<Json>("payload");
  if (!payload_text) return std::unexpected(payload_text.error());
  // Compared with the payload just read under the lock, not with the one in the caller's job.
  if (!payload_binds(parse_json(*payload_text), result)) return std::unexpected(semantic_refusal());

  // The same checks and conditional upsert as the local worker's store.
  auto stored = store_semantic_embedding(**tx, result.asset_id, space, result.model_profile_id,
                                                               result.source_blob, result.embedding);
  if (!stored) return std::unexpected(stored.error());

  // Completes the job and releases its lease together. Both progress columns use the old total: 40
  // ends as 40 of 40, and a missing total as 1 of 1. In PostgreSQL now() is fixed at the start of
  // the transaction, so a slow embedding store does not make the lease expire between the two
  // checks.
  auto finished = (*tx)->execute(
      "UPDATE jobs SET state = 'succeeded', progress_completed = COALESCE(progress_total, 1), "
      "progress_total = COALESCE(progress_total, 1), progress_detail = 'Complete', lease_owner = NULL, "
      "lease_expires_at = NULL, updated_at = now() "
      "WHERE job_id = $1 AND state = 'running' AND lease_owner = $2 AND lease_expires_at >= now()",
      {job.job_id, owner});
  if (!finished) return std::unexpected(finished.error());
  // Returning before the commit also discards the embedding stored above, so false means that
  // nothing was recorded.
  if (*finished != 1) return false;
  if (auto committed = tx->commit(); !committed) return std::unexpected(committed.error());
  return true;
}

}  // namespace ambrisa::db::catalog
