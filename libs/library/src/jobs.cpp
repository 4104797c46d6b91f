#include "ambrisa/library/jobs.hpp"

#include <nlohmann/json.hpp>

#include "ambrisa/db/connection.hpp"

namespace ambrisa::library::jobs {

namespace {

LibraryError catalog_error(const db::DbError& error) { return LibraryError::catalog(error.message()); }

constexpr std::string_view kInsert =
    "INSERT INTO jobs (job_id, space_id, kind, deduplication_key, payload) VALUES ($1, $2, $3, $4, $5::jsonb) "
    "ON CONFLICT (space_id, kind, deduplication_key) WHERE state IN ('queued', 'running') DO NOTHING "
    "RETURNING job_id";
constexpr std::string_view kActive =
    "SELECT job_id, payload::text AS payload FROM jobs WHERE space_id = $1 AND kind = $2 AND deduplication_key = $3 "
    "AND state IN ('queued', 'running') ORDER BY created_at DESC LIMIT 1";

std::expected<void, LibraryError> ensure_space(db::Connection& conn, const platform::Uuid& space_id) {
  auto done = conn.execute("INSERT INTO spaces (space_id) VALUES ($1) ON CONFLICT DO NOTHING", {space_id});
  if (!done) return std::unexpected(catalog_error(done.error()));
  return {};
}

std::expected<std::optional<platform::Uuid>, LibraryError> job_id_of(
    const std::expected<std::optional<db::Row>, db::DbError>& row) {
  if (!row) return std::unexpected(catalog_error(row.error()));
  if (!*row) return std::optional<platform::Uuid>{};
  auto id = (*row)->get<platform::Uuid>("job_id");
  if (!id) return std::unexpected(catalog_error(id.error()));
  return std::optional<platform::Uuid>(*id);
}

bool force_regenerate(const std::string& payload_json) {
  auto payload = nlohmann::json::parse(payload_json, nullptr, false);
  if (!payload.is_object()) return false;
  auto it = payload.find("forceRegenerate");
  return it != payload.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

PayloadRevisions job_payload_revisions(const std::string& payload_json) {
  PayloadRevisions out;
  auto payload = nlohmann::json::parse(payload_json, nullptr, false);
  if (!payload.is_object()) return out;
  auto take = [&](const char* key, std::optional<std::string>& field) {
    auto it = payload.find(key);
    if (it != payload.end() && it->is_string()) field = it->get<std::string>();
  };
  take("sourceRevision", out.source_revision);
  take("profileRevision", out.profile_revision);
  return out;
}

bool payload_revisions_differ(const PayloadRevisions& fresh, const PayloadRevisions& old) {
  auto differs = [](const std::optional<std::string>& a, const std::optional<std::string>& b) {
    return a && (!b || *a != *b);
  };
  return differs(fresh.source_revision, old.source_revision) || differs(fresh.profile_revision, old.profile_revision);
}

std::expected<platform::Uuid, LibraryError> enqueue_job(const db::Pool& pool, const platform::Uuid& space_id,
                                                        const std::string& kind, const std::string& key,
                                                        const std::string& payload_json) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(catalog_error(conn.error()));
  if (auto ok = ensure_space(**conn, space_id); !ok) return std::unexpected(ok.error());
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto inserted = job_id_of((*conn)->query_optional(kInsert, {platform::Uuid::random_v4(), space_id, kind, key,
                                                                payload_json}));
    if (!inserted) return std::unexpected(inserted.error());
    if (*inserted) return **inserted;
    auto active = job_id_of((*conn)->query_optional(kActive, {space_id, kind, key}));
    if (!active) return std::unexpected(active.error());
    if (*active) return **active;
  }
  return std::unexpected(catalog_error(db::DbError(db::DbErrorCode::JobDeduplicationRace)));
}

std::expected<PolicyResult, LibraryError> enqueue_job_with_policy(const db::Pool& pool, const platform::Uuid& space_id,
                                                                  const std::string& kind, const std::string& key,
                                                                  const std::string& payload_json,
                                                                  bool skip_inactive_step) {
  {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(catalog_error(conn.error()));
    if (auto ok = ensure_space(**conn, space_id); !ok) return std::unexpected(ok.error());
  }
  auto tx = pool.begin();
  if (!tx) return std::unexpected(catalog_error(tx.error()));
  const PayloadRevisions fresh = job_payload_revisions(payload_json);
  auto finish = [&](platform::Uuid id, PolicyOutcome outcome) -> std::expected<PolicyResult, LibraryError> {
    if (auto ok = tx->commit(); !ok) return std::unexpected(catalog_error(ok.error()));
    return PolicyResult{id, outcome};
  };

  auto active = job_id_of((*tx)->query_optional(kActive, {space_id, kind, key}));
  if (!active) return std::unexpected(active.error());
  if (*active) return finish(**active, PolicyOutcome::Active);

  // A finished or stopped job stands for the request while its revisions match.
  auto standing = [&](std::string_view states) -> std::expected<std::optional<std::pair<platform::Uuid, std::string>>, LibraryError> {
    auto row = (*tx)->query_optional(
        "SELECT job_id, state, payload::text AS payload FROM jobs WHERE space_id = $1 AND kind = $2 "
        "AND deduplication_key = $3 AND state IN (" + std::string(states) + ") ORDER BY updated_at DESC LIMIT 1",
        {space_id, kind, key});
    if (!row) return std::unexpected(catalog_error(row.error()));
    if (!*row) return std::optional<std::pair<platform::Uuid, std::string>>{};
    auto id = (*row)->get<platform::Uuid>("job_id");
    auto state = (*row)->get<std::string>("state");
    auto payload = (*row)->get<std::string>("payload");
    if (!id || !state || !payload) return std::unexpected(LibraryError::catalog("job row could not be read"));
    if (payload_revisions_differ(fresh, job_payload_revisions(*payload))) {
      return std::optional<std::pair<platform::Uuid, std::string>>{};
    }
    return std::optional<std::pair<platform::Uuid, std::string>>(std::make_pair(*id, *state));
  };
  if (!force_regenerate(payload_json)) {
    auto succeeded = standing("'succeeded'");
    if (!succeeded) return std::unexpected(succeeded.error());
    if (*succeeded) return finish((*succeeded)->first, PolicyOutcome::Succeeded);
  }
  if (!skip_inactive_step) {
    auto inactive = standing("'failed', 'paused', 'canceled'");
    if (!inactive) return std::unexpected(inactive.error());
    if (*inactive) {
      return finish((*inactive)->first,
                    (*inactive)->second == "failed" ? PolicyOutcome::Failed : PolicyOutcome::PausedOrCanceled);
    }
  }
  auto inserted = job_id_of((*tx)->query_optional(kInsert, {platform::Uuid::random_v4(), space_id, kind, key,
                                                            payload_json}));
  if (!inserted) return std::unexpected(inserted.error());
  if (*inserted) return finish(**inserted, PolicyOutcome::Inserted);
  auto now_active = job_id_of((*tx)->query_optional(kActive, {space_id, kind, key}));
  if (!now_active) return std::unexpected(now_active.error());
  if (*now_active) return finish(**now_active, PolicyOutcome::Active);
  return std::unexpected(catalog_error(db::DbError(db::DbErrorCode::JobDeduplicationRace)));
}

std::expected<bool, LibraryError> import_scan_running(const db::Pool& pool, const platform::Uuid& space_id,
                                                      const platform::Uuid& library_id) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(catalog_error(conn.error()));
  auto row = (*conn)->query_one(
      "SELECT EXISTS (SELECT 1 FROM jobs WHERE space_id = $1 AND kind = 'import_scan' "
      "AND state IN ('queued', 'running', 'paused') AND payload->>'libraryId' = $2) AS running",
      {space_id, library_id.to_string()});
  if (!row) return std::unexpected(catalog_error(row.error()));
  auto value = row->get<bool>("running");
  if (!value) return std::unexpected(catalog_error(value.error()));
  return *value;
}

}  // namespace ambrisa::library::jobs
