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

// A stored payload's revisions match the new ones ($6 source, $9 profile,
// NULL when the new payload leaves one out): each one given must be a JSON
// string in the stored payload with the same text.
std::string revisions_match_sql(std::string_view alias) {
  const auto same = [&](std::string_view key, std::string_view param) {
    const std::string member = std::string(alias) + ".payload->'" + std::string(key) + "'";
    return "(" + std::string(param) + "::text IS NULL OR (jsonb_typeof(" + member + ") = 'string' AND " +
           std::string(alias) + ".payload->>'" + std::string(key) + "' = " + std::string(param) + "))";
  };
  return same("sourceRevision", "$6") + " AND " + same("profileRevision", "$9");
}

// enqueue_job_with_policy in one statement ($1 space, $2 kind, $3 key, $4 the
// new job's id, $5 payload, $6/$9 the new revisions, $7 forceRegenerate, $8
// requeue allowed). The first of: the active job, the newest succeeded job
// with matching revisions unless forced, the newest failed, paused or
// canceled job with matching revisions unless requeue is allowed; else the
// insert, made only while the space is ready. `outcome` is the
// EnqueueOutcome of a reused job.
const std::string kPolicyEnqueue =
    "WITH ready AS (SELECT " + std::string(kSpaceReadyCondition) + " AS ok), "
    "active AS (SELECT job_id FROM jobs WHERE space_id = $1 AND kind = $2 AND deduplication_key = $3 "
    "AND state IN ('queued', 'running') ORDER BY created_at DESC LIMIT 1), "
    "succeeded AS (SELECT job_id, payload FROM jobs WHERE space_id = $1 AND kind = $2 AND deduplication_key = $3 "
    "AND state = 'succeeded' ORDER BY updated_at DESC LIMIT 1), "
    "stopped AS (SELECT job_id, payload, state FROM jobs WHERE space_id = $1 AND kind = $2 AND deduplication_key = $3 "
    "AND state IN ('failed', 'paused', 'canceled') ORDER BY updated_at DESC LIMIT 1), "
    "reused AS (SELECT outcome, job_id FROM (SELECT 0 AS step, 1 AS outcome, job_id FROM active "
    "UNION ALL SELECT 1, 1, s.job_id FROM succeeded s WHERE NOT $7::boolean AND " + revisions_match_sql("s") +
    " UNION ALL SELECT 2, CASE WHEN t.state = 'failed' THEN 2 ELSE 3 END, t.job_id FROM stopped t "
    "WHERE NOT $8::boolean AND " + revisions_match_sql("t") + ") r ORDER BY step LIMIT 1), "
    "inserted AS (INSERT INTO jobs (job_id, space_id, kind, deduplication_key, payload) "
    "SELECT $4, $1, $2, $3, $5 FROM ready WHERE ready.ok AND NOT EXISTS (SELECT 1 FROM reused) "
    "ON CONFLICT (space_id, kind, deduplication_key) WHERE state IN ('queued', 'running') DO NOTHING RETURNING job_id) "
    "SELECT ready.ok AS ready, (SELECT outcome FROM reused) AS outcome, (SELECT job_id FROM reused) AS reused_id, "
    "(SELECT job_id FROM inserted) AS inserted_id FROM ready";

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
  if (!space_ensured_on(conn, space_id)) {
    if (auto space = ensure_space_on(conn, space_id); !space) return std::unexpected(space.error());
  }
  auto parsed = parse_payload(payload);
  if (!parsed) return std::unexpected(parsed.error());
  const Revisions fresh = revisions_of(*parsed);
  const Params params{space_id,     job_kind_text(kind), deduplication_key, Uuid::random_v4(), payload,
                      fresh.source, fresh.force,         allow_requeue,     fresh.profile};

  // The whole policy is one statement (one snapshot): the ready test of the
  // space, the three lookups and the insert when none of them answers.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto rows = conn.query_prepared(kPolicyEnqueue, params);
    if (!rows) return std::unexpected(rows.error());
    const Row row = (*rows)[0];
    RowReader r(row);
    const bool ready = r.get<bool>("ready");
    const auto outcome = r.get<std::optional<std::int32_t>>("outcome");
    const auto reused = r.get<std::optional<Uuid>>("reused_id");
    const auto inserted = r.get<std::optional<Uuid>>("inserted_id");
    if (!r.ok()) return std::unexpected(r.error());
    if (!ready) {
      // Something the space needs went missing since this connection made it.
      if (auto space = ensure_space_on(conn, space_id); !space) return std::unexpected(space.error());
      continue;
    }
    if (reused && outcome) {
      const EnqueueOutcome kept = *outcome == 2   ? EnqueueOutcome::ExistingFailed
                                  : *outcome == 3 ? EnqueueOutcome::ExistingStopped
                                                  : EnqueueOutcome::Existing;
      return Result{kept, *reused};
    }
    if (inserted) return Result{EnqueueOutcome::Inserted, *inserted};
    // Another producer inserted the active job after this statement's snapshot.
    auto active = conn.query_one(
        "SELECT job_id FROM jobs WHERE space_id = $1 AND kind = $2 AND deduplication_key = $3 "
        "AND state IN ('queued', 'running')",
        {space_id, job_kind_text(kind), deduplication_key});
    if (!active) return std::unexpected(active.error());
    auto id = active->get<Uuid>("job_id");
    if (!id) return std::unexpected(id.error());
    return Result{EnqueueOutcome::Existing, *id};
  }
  return std::unexpected(DbError(DbErrorCode::JobDeduplicationRace));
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
