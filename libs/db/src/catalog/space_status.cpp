/*
 * Reports the state of a space: its people revision, its compute workers, and how far semantic and
 * video analysis have come. The statements go through run, and the functions here turn the rows
 * into status structs, stopping at the first column that cannot be read. Progress is measured
 * against the current original of an asset, so results computed from an earlier file do not count.
 * video_moment_state makes no query of its own; it condenses the status from
 * video_moment_asset_status into one word.
 */
#include "ambrisa/db/catalog/space_status.hpp"

#include "ambrisa/db/row.hpp"
#include "ambrisa/json/json.hpp"

namespace ambrisa::db::catalog {
namespace {

using ambrisa::db::DbError;
using ambrisa::platform::Uuid;

// The connection is a local and is gone when the caller reads the result, so the function suits
// single statements and not work that needs one connection throughout.
std::expected<ambrisa::db::QueryResult, DbError> run(const ambrisa::db::Pool& pool, std::string_view sql,
                                                     const ambrisa::db::Params& params) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  return (*conn)->query(std::string(sql), params);
}

// Reads a column as text and parses it as JSON, so the statement has to cast the column to text. A
// parse failure is reported as a DbError, which lets callers handle it like any other bad column.
template <class T>
std::expected<T, DbError> json_column(const ambrisa::db::Row& row, const char* column) {
  auto text = row.get<std::string>(column);
  if (!text) return std::unexpected(text.error());
  auto value = ambrisa::json::read_text<T>(*text);
  if (!value) return std::unexpected(DbError(ambrisa::db::JsonError{value.error().message}));
  return std::move(*value);
}

// Copies one worker row field by field and returns at the first failure, so a partly filled
// summary never leaves the function.
std::expected<ComputeWorkerSummary, DbError> decode_worker_row(const ambrisa::db::Row& row) {
  ComputeWorkerSummary w;
  auto id = row.get<Uuid>("worker_id");
  if (!id) return std::unexpected(id.error());
  w.worker_id = *id;
  // Each pair ties a column name to the field it fills. The pairs in one list must have the same
  // type, so a field that is not a string cannot be added here.
  for (auto [column, target] : {std::pair{"display_name", &w.display_name}, std::pair{"platform", &w.platform},
                                std::pair{"architecture", &w.architecture}}) {
    auto text = row.get<std::string>(column);
    if (!text) return std::unexpected(text.error());
    *target = std::move(*text);
  }
  auto capabilities = json_column<std::vector<std::string>>(row, "capabilities");
  if (!capabilities) return std::unexpected(capabilities.error());
  w.capabilities = std::move(*capabilities);
  auto profiles = json_column<std::vector<Uuid>>(row, "model_profile_ids");
  if (!profiles) return std::unexpected(profiles.error());
  w.model_profile_ids = std::move(*profiles);
  auto online = row.get<bool>("online");
  if (!online) return std::unexpected(online.error());
  w.online = *online;
  for (auto [column, target] : {std::pair{"registered_at", &w.registered_at}, std::pair{"last_seen_at", &w.last_seen_at},
                                std::pair{"lease_expires_at", &w.lease_expires_at}}) {
    auto at = row.get<ambrisa::db::Timestamp>(column);
    if (!at) return std::unexpected(at.error());
    *target = *at;
  }
  return w;
}

}  // namespace

// A space without a row is reported as revision 0, not as an error.
std::expected<std::int64_t, DbError> people_authority_revision(const Pool& pool, const Uuid& space_id) {
  auto rows = run(pool, "SELECT revision FROM people_authorities WHERE space_id = $1", {space_id});
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::int64_t{0};
  return (*rows)[0].get<std::int64_t>("revision");
}

std::expected<std::vector<ComputeWorkerSummary>, DbError> list_compute_workers(const Pool& pool, const Uuid& space_id) {
  // Online is worked out by the database as a lease that ends after now(), so the clock of this
  // process plays no part. Sorting it descending puts true first; among equals the most recently
  // seen worker leads, and worker_id settles ties.
  auto rows = run(pool,
                  "SELECT worker_id, display_name, platform, architecture, capabilities::text AS capabilities, "
                  "model_profile_ids::text AS model_profile_ids, registered_at, last_seen_at, lease_expires_at, "
                  "lease_expires_at > now() AS online FROM compute_workers WHERE space_id = $1 ORDER BY online DESC, "
                  "last_seen_at DESC, worker_id",
                  {space_id});
  if (!rows) return std::unexpected(rows.error());
  std::vector<ComputeWorkerSummary> workers;
  workers.reserve(rows->size());
  for (const auto& row : *rows) {
    auto worker = decode_worker_row(row);
    // One unreadable worker fails the whole list, so a result that arrives is complete.
    if (!worker) return std::unexpected(worker.error());
    workers.push_back(std::move(*worker));
  }
  return workers;
}

// Counts how many assets of the space have an embedding for the given profile.
std::expected<std::optional<SemanticIndexStatus>, DbError> semantic_index_status(const Pool& pool,
                                                                                 const Uuid& space_id,
                                                                                 const Uuid& profile_id) {
  // An asset is eligible if it is an image kind listed here, is neither trashed nor archived, and
  // still has a file that is not missing. It is indexed only if an embedding of this profile
  // carries the hash of its current original, so replacing the original makes it pending again.
  // With 10 eligible and 7 indexed, 3 are pending. The job counts go by space and kind and do not
  // look at the profile. The outer SELECT has no FROM and gives one row even for a space without
  // assets.
  auto rows = run(
      pool,
      "WITH eligible AS MATERIALIZED (SELECT a.asset_id, a.original_blob_hash FROM library_presentation_assets a WHERE "
      "a.space_id = $1 AND a.trashed_at IS NULL AND a.is_archived = false AND a.media_kind IN ('image', 'raw_image', "
      "'live_zevir') AND EXISTS (SELECT 1 FROM asset_sources source JOIN library_files file ON file.library_id = "
      "source.library_id AND file.relative_path = source.relative_path WHERE source.asset_id = a.asset_id AND "
      "file.state <> 'missing')), indexed AS MATERIALIZED (SELECT eligible.asset_id FROM eligible WHERE EXISTS "
      "(SELECT 1 FROM asset_visual_embeddings embedding WHERE embedding.asset_id = eligible.asset_id AND "
      "embedding.space_id = $1 AND embedding.model_profile_id = $2 AND embedding.source_blob_hash = "
      "eligible.original_blob_hash)) SELECT (SELECT count(*) FROM eligible) AS eligible_assets, (SELECT count(*) FROM "
      "indexed) AS indexed_assets, (SELECT count(*) FROM eligible WHERE asset_id NOT IN (SELECT asset_id FROM "
      "indexed)) AS pending_assets, (SELECT count(*) FROM jobs WHERE space_id = $1 AND kind = 'analyze_semantic_asset' "
      "AND state IN ('queued', 'running', 'paused')) AS active_jobs, (SELECT count(*) FROM jobs WHERE space_id = $1 "
      "AND kind = 'analyze_semantic_asset' AND state = 'failed') AS failed_jobs",
      {space_id, profile_id});
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::optional<SemanticIndexStatus>{};
  SemanticIndexStatus status;
  for (auto [column, target] : {std::pair{"eligible_assets", &status.eligible_assets},
                                std::pair{"indexed_assets", &status.indexed_assets},
                                std::pair{"pending_assets", &status.pending_assets},
                                std::pair{"active_jobs", &status.active_jobs},
                                std::pair{"failed_jobs", &status.failed_jobs}}) {
    auto count = (*rows)[0].get<std::int64_t>(column);
    if (!count) return std::unexpected(count.error());
    *target = *count;
  }
  return status;
}

// Gathers the samples and the most recently updated job of one asset, leaving the verdict to
// video_moment_state.
std::expected<VideoMomentAssetStatus, DbError> video_moment_asset_status(const Pool& pool, const Uuid& space_id,
                                                                         const Uuid& asset_id) {
  // The samples part aggregates without GROUP BY, so it gives one row even if the asset is unknown
  // or not a video; the counts are then 0. The left join keeps that row when there is no job.
  // Segments are distinct chunk ordinals: 6 samples over 3 ordinals give 6 and 3. The profile
  // version is that of the newest sample, and is null without samples or without a matching
  // profile in the space.
  auto rows = run(
      pool,
      "WITH current_asset AS (SELECT original_blob_hash FROM assets WHERE asset_id = $2 AND space_id = $1 AND "
      "media_kind = 'video'), samples AS (SELECT count(*) AS sample_count, count(DISTINCT sample.chunk_ordinal) AS "
      "segment_count, (array_agg(profile.profile_version ORDER BY sample.computed_at DESC))[1] AS profile_version "
      "FROM video_moment_embeddings sample JOIN current_asset ON sample.source_blob_hash = "
      "current_asset.original_blob_hash LEFT JOIN model_profiles profile ON profile.model_profile_id = "
      "sample.model_profile_id AND profile.space_id = $1 WHERE sample.asset_id = $2 AND sample.space_id = $1), "
      "latest_job AS (SELECT state AS job_state, last_error FROM jobs WHERE space_id = $1 AND kind = "
      "'analyze_video_moment_asset' AND payload ->> 'assetId' = $2::text ORDER BY updated_at DESC LIMIT 1) "
      "SELECT samples.sample_count, samples.segment_count, samples.profile_version, latest_job.job_state, "
      "latest_job.last_error FROM samples LEFT JOIN latest_job ON true",
      {space_id, asset_id});
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::unexpected(DbError(ClientError::of(ClientError::Kind::RowNotFound)));
  const ambrisa::db::Row row = (*rows)[0];
  ambrisa::db::RowReader read(row);
  VideoMomentAssetStatus status{
      .sample_count = read.get<std::int64_t>("sample_count"),
      .segment_count = read.get<std::int64_t>("segment_count"),
      .profile_version = read.get<std::optional<std::string>>("profile_version"),
      .job_state = read.get<std::optional<std::string>>("job_state"),
      .last_error = read.get<std::optional<std::string>>("last_error"),
  };
  // The check comes after all five reads, so the status must not be used before it.
  if (!read.ok()) return std::unexpected(read.error());
  return status;
}

// The job is looked at before the samples. An unfinished job shows its own state, and a failed one
// gives "attention" even if 12 samples from earlier work exist. With no job, or one in some other
// state, the samples decide: above zero is "ready", otherwise "not_started".
std::string video_moment_state(const VideoMomentAssetStatus& status) {
  if (status.job_state) {
    const std::string& job = *status.job_state;
    if (job == "queued" || job == "running" || job == "paused") return job;
    if (job == "failed") return "attention";
  }
  return status.sample_count > 0 ? "ready" : "not_started";
}

}  // namespace ambrisa::db::catalog
