/*
 * Creates the SQL functions and indexes that the catalog's heavier queries rely on, as far as they
 * are missing. ensure_query_indexes first looks for each object by name without a lock and returns
 * if nothing is absent. Otherwise it opens a transaction on the same connection, takes an advisory
 * lock, looks again and creates what is still absent, functions before indexes. The two constant
 * tables drive both passes and are also handed out through the accessors.
 */
#include "ambrisa/db/query_indexes.hpp"

#include <array>
#include <string>

namespace ambrisa::db {
namespace {

// The advisory lock of this step ("ambrisa query indexes" as a fixed key).
constexpr std::int64_t kLockKey = 0x616d62716964780f;

// Capture times are stored as ISO 8601 local date-times ("2024-05-01T10:00:00",
// with an optional fraction; the writer refuses impossible dates), which read
// the same under every DateStyle. One of that form the timestamp type cannot
// hold (year 0000, a leap second with a fraction) gives NULL instead of an
// error, so neither the index build at catalog open nor the writer's insert
// fails on it.
constexpr std::array kFunctions = {
    QueryFunction{"local_capture_time_utc(text)",
                  "local_capture_time_utc(local_time text) RETURNS timestamptz LANGUAGE sql IMMUTABLE STRICT "
                  "PARALLEL SAFE RETURN CASE WHEN local_time ~ "
                  "'^(?!0000)[0-9]{4}-(0[1-9]|1[0-2])-(0[1-9]|[12][0-9]|3[01])T([01][0-9]|2[0-3]):[0-5][0-9]:"
                  "([0-5][0-9]([.][0-9]{1,9})?|60)$' THEN local_time::timestamp AT TIME ZONE 'UTC' END",
                  "the display time of an asset whose original records a readable local capture time"},
};

// PostgreSQL uses an expression index when a query writes the same expression, and a partial one
// when the query's condition implies the index's, so these texts must change together with the
// statements they serve. The name index turns 'a/b/IMG_1.JPG' into 'img_1.jpg', cutting at the
// last slash or backslash. The claim index ranks queueClass 'backfill' as 0, 'live' or an absent
// class as 1 and an unknown class as 2; its first column is false for interactive jobs, which
// therefore sort first.
constexpr std::array kIndexes = {
    QueryIndex{"assets_gallery_rating_idx", "assets", "assets (space_id, rating, asset_id)",
               "gallery pages sorted by rating, walked in order from the page's cursor"},
    QueryIndex{"jobs_key_history_idx", "jobs", "jobs (space_id, kind, deduplication_key, updated_at)",
               "the enqueue policy's newest succeeded and newest stopped job of a key"},
    QueryIndex{"jobs_failed_thumbnail_asset_idx", "jobs",
               "jobs (space_id, (payload->>'assetId')) WHERE kind = 'generate_thumbnail' AND state = 'failed'",
               "the failed-thumbnail test of every timeline and gallery row"},
    QueryIndex{"blobs_gallery_size_idx", "blobs", "blobs (byte_length)",
               "gallery pages sorted by size: original sizes in order, and the unknown ones"},
    QueryIndex{"asset_sources_gallery_name_idx", "asset_sources",
               "asset_sources ((COALESCE(lower(regexp_replace(relative_path,'^.*[/\\\\]','')),'') COLLATE \"C\"), "
               "asset_id)",
               "gallery pages sorted by name: the file names of the sources in order, then the asset id"},
    QueryIndex{"asset_capture_time_evidence_local_time_idx", "asset_capture_time_evidence",
               "asset_capture_time_evidence ((local_capture_time_utc(local_time)), asset_id) WHERE "
               "local_capture_time_utc(local_time) IS NOT NULL",
               "timeline and gallery pages of assets with a local capture time, in that time's order"},
    QueryIndex{"assets_gallery_created_idx", "assets", "assets (space_id, imported_at, asset_id)",
               "gallery pages sorted by import time, walked in order from the page's cursor"},
    // The seed is the gallery's default one, which its statement writes out.
    QueryIndex{"assets_gallery_random_idx", "assets",
               "assets (space_id, (md5(asset_id::text || 'ambrisa-gallery'::text) COLLATE \"C\"), asset_id)",
               "gallery pages in the default shuffled order, walked in order from the page's cursor"},
    QueryIndex{"asset_metadata_gallery_duration_idx", "asset_metadata",
               "asset_metadata (duration_millis, asset_id) WHERE duration_millis IS NOT NULL",
               "gallery pages sorted by duration: the known durations in order"},
    QueryIndex{"asset_metadata_gallery_dimensions_idx", "asset_metadata",
               "asset_metadata ((pixel_width::bigint * pixel_height::bigint), asset_id) WHERE pixel_width IS NOT NULL "
               "AND pixel_height IS NOT NULL",
               "gallery pages sorted by dimensions: the known pixel counts in order"},
    QueryIndex{"asset_metadata_gallery_dimensions_missing_idx", "asset_metadata",
               "asset_metadata (asset_id) WHERE pixel_width IS NULL OR pixel_height IS NULL",
               "gallery pages sorted by dimensions: the assets without a pixel count, in id order"},
    QueryIndex{"library_files_gallery_modified_idx", "library_files", "library_files (observed_modified_unix_nanos)",
               "gallery pages sorted by modification time: the files of the shown sources in that order"},
    // The first two columns are written as jobs_claim_order_idx writes them.
    QueryIndex{"jobs_claim_age_idx", "jobs",
               "jobs ((payload->'interactive' IS DISTINCT FROM 'true'::jsonb), "
               "(COALESCE(('{\"backfill\": 0, \"live\": 1}'::jsonb ->> COALESCE(payload->>'queueClass', 'live'))"
               "::integer, 2)), created_at) WHERE state IN ('queued', 'running')",
               "the job claim: the queued and running jobs of one interactive flag and queue class by age"},
    // The text form is the one the claim compares with a payload's assetId.
    QueryIndex{"assets_video_asset_text_idx", "assets",
               "assets (space_id, (asset_id::text)) WHERE media_kind = 'video'",
               "the job claim's video backfill hold: whether a job's asset is a video of its space"},
};

}  // namespace

// The span refers to a constant with static storage, so callers may keep it.
std::span<const QueryIndex> query_indexes() { return kIndexes; }

std::span<const QueryFunction> query_functions() { return kFunctions; }

// Stops at the first error and returns it. Since the creation runs in one transaction, a failure
// part way commits none of the new objects.
std::expected<void, DbError> ensure_query_indexes(const Pool& pool) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  // Whether the one-row answer of `sql` says the object is missing.
  const auto says_missing = [&](std::string_view sql, const Params& params) -> std::expected<bool, DbError> {
    auto row = (*conn)->query_one(sql, params);
    if (!row) return std::unexpected(row.error());
    return row->get<bool>("missing");
  };
  const auto missing = [&](const QueryIndex& index) {
    // An index counts as missing only when its table exists, so a catalog without that table is
    // skipped instead of failing. The check goes by name alone: an edited definition under an old
    // name is not noticed and needs a new name to take effect.
    return says_missing("SELECT to_regclass($1) IS NOT NULL AND to_regclass($2) IS NULL AS missing",
                  {std::string("public.") + std::string(index.table), std::string("public.") + std::string(index.name)});
  };
  const auto missing_function = [&](const QueryFunction& function) {
    // The signature lists argument types without names, the form to_regprocedure parses; it yields
    // NULL for an unknown function where a cast to regprocedure would raise an error.
    return says_missing("SELECT to_regprocedure($1) IS NULL AS missing",
                  {std::string("public.") + std::string(function.signature)});
  };
  // This first pass keeps the common case cheap: when everything is there, neither a transaction
  // nor the lock is needed.
  bool any = false;
  for (const QueryFunction& function : kFunctions) {
    auto absent = missing_function(function);
    if (!absent) return std::unexpected(absent.error());
    any = any || *absent;
  }
  for (const QueryIndex& index : kIndexes) {
    auto absent = missing(index);
    if (!absent) return std::unexpected(absent.error());
    any = any || *absent;
  }
  if (!any) return {};
  auto tx = Transaction::begin(**conn);
  if (!tx) return std::unexpected(tx.error());
  // Programs opening the same catalog at once queue here. The lock belongs to the transaction, so
  // the server drops it at commit or rollback and no unlock is needed.
  if (auto locked = (*tx)->query("SELECT pg_advisory_xact_lock($1)", {kLockKey}); !locked) {
    return std::unexpected(locked.error());
  }
  // Functions come first because the index on local capture times calls local_capture_time_utc,
  // which must exist by then.
  for (const QueryFunction& function : kFunctions) {
    auto absent = missing_function(function);
    if (!absent) return std::unexpected(absent.error());
    if (!*absent) continue;
    const std::string sql = "CREATE OR REPLACE FUNCTION public." + std::string(function.definition);
    if (auto made = (*tx)->execute_script(sql); !made) return std::unexpected(made.error());
  }
  for (const QueryIndex& index : kIndexes) {
    // Looked at again under the lock: another program may have made it.
    auto absent = missing(index);
    if (!absent) return std::unexpected(absent.error());
    if (!*absent) continue;
    // Names and definitions cannot be bound as parameters, so the statement is joined from the
    // constants above. A plain CREATE INDEX is used inside the transaction, where PostgreSQL
    // refuses the CONCURRENTLY form; writes to the table wait until the commit.
    const std::string sql =
        "CREATE INDEX IF NOT EXISTS " + std::string(index.name) + " ON " + std::string(index.definition);
    if (auto made = (*tx)->execute_script(sql); !made) return std::unexpected(made.error());
  }
  return tx->commit();
}

}  // namespace ambrisa::db
