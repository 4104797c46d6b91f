#include "ambrisa/db/enqueue.hpp"

#include "ambrisa/db/spaces.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>

namespace ambrisa::db {
namespace {

constexpr std::string_view kInsert =
    "INSERT INTO jobs (job_id, space_id, kind, deduplication_key, payload) VALUES ($1, $2, $3, $4, $5) "
    "ON CONFLICT (space_id, kind, deduplication_key) WHERE state IN ('queued', 'running') DO NOTHING RETURNING job_id";

constexpr std::array kPolicyKinds = {JobKind::GenerateThumbnail, JobKind::AnalyzeCurationAsset,
                                     JobKind::AnalyzeSemanticAsset, JobKind::AnalyzeVideoMomentAsset,
                                     JobKind::AnalyzeOcrAsset};

// The revisions of a payload: its sourceRevision and profileRevision when they
// are JSON strings.
struct Revisions {
  std::optional<std::string> source;
  std::optional<std::string> profile;
  bool force = false;  // "forceRegenerate": true (the boolean)
};

std::expected<nlohmann::json, DbError> parse_payload(const Json& payload) {
  try {
    return nlohmann::json::parse(payload.text);
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(DbError(JsonError{error.what(), 0, 0}));
  }
}

std::optional<std::string> text_member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

Revisions revisions_of(const nlohmann::json& payload) {
  Revisions r{text_member(payload, "sourceRevision"), text_member(payload, "profileRevision"), false};
  if (payload.is_object()) {
    const auto it = payload.find("forceRegenerate");
    r.force = it != payload.end() && it->is_boolean() && it->get<bool>();
  }
  return r;
}

// A revision the new payload leaves out is not compared; one it carries must
// be present and equal in the stored payload.
bool revisions_match(const Revisions& fresh, const Revisions& stored) {
  const auto same = [](const std::optional<std::string>& a, const std::optional<std::string>& b) {
    return !a || (b && *a == *b);
  };
  return same(fresh.source, stored.source) && same(fresh.profile, stored.profile);
}

std::expected<Revisions, DbError> stored_revisions(const Row& row) {
  auto payload = row.get<Json>("payload");
  if (!payload) return std::unexpected(payload.error());
  auto parsed = parse_payload(*payload);
  if (!parsed) return std::unexpected(parsed.error());
  return revisions_of(*parsed);
}

// The first row, or nothing without a row.
std::expected<std::optional<Row>, DbError> first_row(std::expected<QueryResult, DbError> rows) {
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::optional<Row>();
  return std::optional<Row>((*rows)[0]);
}

// The job_id of the first row, or nothing without a row.
std::expected<std::optional<Uuid>, DbError> first_job_id(std::expected<QueryResult, DbError> rows) {
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::optional<Uuid>();
  auto id = (*rows)[0].get<Uuid>("job_id");
  if (!id) return std::unexpected(id.error());
  return std::optional<Uuid>(*id);
}

std::expected<std::optional<Uuid>, DbError> active_job(Connection& conn, const Uuid& space_id, JobKind kind,
                                                       const std::string& key) {
  return first_job_id(conn.query_prepared(
      "SELECT job_id FROM jobs WHERE space_id = $1 AND kind = $2 AND deduplication_key = $3 "
      "AND state IN ('queued', 'running') ORDER BY created_at DESC LIMIT 1",
      {space_id, job_kind_text(kind), key}));
}

std::expected<std::optional<Uuid>, DbError> insert(Connection& conn, const Uuid& job_id, const Uuid& space_id,
                                                   JobKind kind, const std::string& key, const Json& payload) {
  return first_job_id(conn.query_prepared(kInsert, {job_id, space_id, job_kind_text(kind), key, payload}));
}

// The insert of enqueue_job on a connection that has ensured the space: it
// inserts only while the space is ready ($1 the space, then as kInsert), so
// the common case is one round trip.
const std::string kInsertWhenReady =
    "WITH ready AS (SELECT " + std::string(kSpaceReadyCondition) +
    " AS ok), inserted AS (INSERT INTO jobs (job_id, space_id, kind, deduplication_key, payload) "
    "SELECT $2, $1, $3, $4, $5 FROM ready WHERE ready.ok "
    "ON CONFLICT (space_id, kind, deduplication_key) WHERE state IN ('queued', 'running') DO NOTHING RETURNING job_id) "
    "SELECT ready.ok AS ready, (SELECT job_id FROM inserted) AS job_id FROM ready";

// The space made ready, then kInsert: the id inserted, or nothing when an
// active twin holds the key.
std::expected<std::optional<Uuid>, DbError> insert_in_ready_space(Connection& conn, const Uuid& job_id,
                                                                  const Uuid& space_id, JobKind kind,
                                                                  const std::string& key, const Json& payload) {
  if (space_ensured_on(conn, space_id)) {
    auto rows = conn.query_prepared(kInsertWhenReady, {space_id, job_id, job_kind_text(kind), key, payload});
    if (!rows) return std::unexpected(rows.error());
    const Row row = (*rows)[0];
    RowReader r(row);
    const bool ready = r.get<bool>("ready");
    const auto inserted = r.get<std::optional<Uuid>>("job_id");
    if (!r.ok()) return std::unexpected(r.error());
    if (ready) return inserted;
  }
  if (auto space = ensure_space_on(conn, space_id); !space) return std::unexpected(space.error());
  return insert(conn, job_id, space_id, kind, key, payload);
}

std::expected<std::vector<Uuid>, DbError> returned_ids(std::expected<QueryResult, DbError> rows) {
  if (!rows) return std::unexpected(rows.error());
  return read_rows<Uuid>(*rows, [](const Row& row) { return row.get<Uuid>("job_id"); });
}

}  // namespace

std::expected<Uuid, DbError> enqueue_job(const Pool& pool, const Uuid& space_id, JobKind kind,
                                         const std::string& deduplication_key, const Json& payload) {
  if (std::find(kPolicyKinds.begin(), kPolicyKinds.end(), kind) != kPolicyKinds.end()) {
    auto outcome = enqueue_job_with_policy(pool, space_id, kind, deduplication_key, payload, false);
    if (!outcome) return std::unexpected(outcome.error());
    return outcome->second;
  }
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  for (int attempt = 0; attempt < 3; ++attempt) {
    const Uuid job_id = Uuid::random_v4();
    auto inserted = insert_in_ready_space(**conn, job_id, space_id, kind, deduplication_key, payload);
    if (!inserted) return std::unexpected(inserted.error());
    if (*inserted) return job_id;
    auto active = active_job(**conn, space_id, kind, deduplication_key);
    if (!active) return std::unexpected(active.error());
    if (*active) return **active;
    // The active twin left the active states between the two statements.
  }
  return std::unexpected(DbError(DbErrorCode::JobDeduplicationRace));
}

std::expected<std::pair<EnqueueOutcome, Uuid>, DbError> enqueue_job_with_policy(const Pool& pool, const Uuid& space_id,
                                                                                JobKind kind,
                                                                                const std::string& deduplication_key,
                                                                                const Json& payload, bool allow_requeue) {
  using Result = std::pair<EnqueueOutcome, Uuid>;
  auto pooled = pool.acquire();
  if (!pooled) return std::unexpected(pooled.error());
  Connection& conn = **pooled;
  if (auto space = ensure_space_on(conn, space_id); !space) return std::unexpected(space.error());
  auto parsed = parse_payload(payload);
  if (!parsed) return std::unexpected(parsed.error());
  const Revisions fresh = revisions_of(*parsed);

  auto tx = Transaction::begin(conn);
  if (!tx) return std::unexpected(tx.error());
  const auto finish = [&](EnqueueOutcome outcome, const Uuid& id) -> std::expected<Result, DbError> {
    if (auto committed = tx->commit(); !committed) return std::unexpected(committed.error());
    return Result{outcome, id};
  };
  const Params key_params{space_id, job_kind_text(kind), deduplication_key};

  auto active = active_job(conn, space_id, kind, deduplication_key);
  if (!active) return std::unexpected(active.error());
  if (*active) return finish(EnqueueOutcome::Existing, **active);

  auto succeeded = first_row(conn.query_prepared(
      "SELECT job_id, payload FROM jobs WHERE space_id = $1 AND kind = $2 AND deduplication_key = $3 "
      "AND state = 'succeeded' ORDER BY updated_at DESC LIMIT 1",
      key_params));
  if (!succeeded) return std::unexpected(succeeded.error());
  if (*succeeded) {
    auto id = (*succeeded)->get<Uuid>("job_id");
    if (!id) return std::unexpected(id.error());
    auto stored = stored_revisions(**succeeded);
    if (!stored) return std::unexpected(stored.error());
    if (!fresh.force && revisions_match(fresh, *stored)) return finish(EnqueueOutcome::Existing, *id);
  }

  if (!allow_requeue) {
    auto stopped = first_row(conn.query_prepared(
        "SELECT job_id, payload, state FROM jobs WHERE space_id = $1 AND kind = $2 AND deduplication_key = $3 "
        "AND state IN ('failed', 'paused', 'canceled') ORDER BY updated_at DESC LIMIT 1",
        key_params));
    if (!stopped) return std::unexpected(stopped.error());
    if (*stopped) {
      RowReader r(**stopped);
      const auto id = r.get<Uuid>("job_id");
      const auto state = r.get<std::string>("state");
      if (!r.ok()) return std::unexpected(r.error());
      auto stored = stored_revisions(**stopped);
      if (!stored) return std::unexpected(stored.error());
      if (revisions_match(fresh, *stored)) {
        return finish(state == "failed" ? EnqueueOutcome::ExistingFailed : EnqueueOutcome::ExistingStopped, id);
      }
    }
  }

  auto inserted = insert(conn, Uuid::random_v4(), space_id, kind, deduplication_key, payload);
  if (!inserted) return std::unexpected(inserted.error());
  if (*inserted) return finish(EnqueueOutcome::Inserted, **inserted);

  // Another producer inserted the active job since the first lookup.
  auto row = conn.query_one(
      "SELECT job_id FROM jobs WHERE space_id = $1 AND kind = $2 AND deduplication_key = $3 "
      "AND state IN ('queued', 'running')",
      key_params);
  if (!row) return std::unexpected(row.error());
  auto id = row->get<Uuid>("job_id");
  if (!id) return std::unexpected(id.error());
  return finish(EnqueueOutcome::Existing, *id);
}

std::expected<std::vector<Uuid>, DbError> enqueue_backfill_jobs(Connection& conn, const Uuid& space_id, JobKind kind,
                                                                const std::vector<BackfillJob>& jobs) {
  if (jobs.empty()) return std::vector<Uuid>();
  std::string array = "[";
  for (const BackfillJob& job : jobs) {
    if (array.size() > 1) array += ',';
    array += R"({"job_id":")" + job.job_id.to_string() + R"(","deduplication_key":)" +
             nlohmann::json(job.deduplication_key).dump() + R"(,"payload":)" + job.payload.text + "}";
  }
  array += "]";
  // The policy in set form: an active twin is skipped by the index; the newest
  // succeeded and the newest failed/paused/canceled job of the key stop the
  // insert when their revisions equal the new ones as texts (absent equals only
  // absent), the succeeded one unless forceRegenerate reads "true".
  return returned_ids(conn.query(
      "WITH input AS (SELECT (e->>'job_id')::uuid AS job_id, e->>'deduplication_key' AS deduplication_key, "
      "e->'payload' AS payload FROM jsonb_array_elements($3::jsonb) e) "
      "INSERT INTO jobs (job_id, space_id, kind, deduplication_key, payload) "
      "SELECT input.job_id, $1, $2, input.deduplication_key, input.payload FROM input "
      "WHERE NOT EXISTS (SELECT 1 FROM (SELECT s.payload FROM jobs s WHERE s.space_id = $1 AND s.kind = $2 "
      "AND s.deduplication_key = input.deduplication_key AND s.state = 'succeeded' ORDER BY s.updated_at DESC LIMIT 1) s "
      "WHERE COALESCE(input.payload->>'forceRegenerate', '') <> 'true' "
      "AND (input.payload->>'sourceRevision') IS NOT DISTINCT FROM (s.payload->>'sourceRevision') "
      "AND (input.payload->>'profileRevision') IS NOT DISTINCT FROM (s.payload->>'profileRevision')) "
      "AND NOT EXISTS (SELECT 1 FROM (SELECT s.payload FROM jobs s WHERE s.space_id = $1 AND s.kind = $2 "
      "AND s.deduplication_key = input.deduplication_key AND s.state IN ('failed', 'paused', 'canceled') "
      "ORDER BY s.updated_at DESC LIMIT 1) s "
      "WHERE (input.payload->>'sourceRevision') IS NOT DISTINCT FROM (s.payload->>'sourceRevision') "
      "AND (input.payload->>'profileRevision') IS NOT DISTINCT FROM (s.payload->>'profileRevision')) "
      "ON CONFLICT (space_id, kind, deduplication_key) WHERE state IN ('queued', 'running') DO NOTHING "
      "RETURNING job_id",
      {space_id, job_kind_text(kind), Json{array}}));
}

std::expected<std::vector<Uuid>, DbError> enqueue_job_batch(Connection& conn, const Uuid& space_id,
                                                            const Json& jobs_array) {
  return returned_ids(conn.query(
      "INSERT INTO jobs (job_id, space_id, kind, deduplication_key, payload) "
      "SELECT (e->>'jobId')::uuid, $1, e->>'kind', e->>'deduplicationKey', e->'payload' "
      "FROM jsonb_array_elements($2::jsonb) e "
      "ON CONFLICT (space_id, kind, deduplication_key) WHERE state IN ('queued', 'running') DO NOTHING "
      "RETURNING job_id",
      {space_id, jobs_array}));
}

}  // namespace ambrisa::db
