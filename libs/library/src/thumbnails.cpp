/*
 * Queues background jobs that create thumbnails for assets. request_thumbnail looks up the asset,
 * resolves its original file, maps the requested tier to a job tier, and enqueues a job with a
 * JSON payload; it can then promote the job or mark it for analysis. regenerate_thumbnail first
 * deletes the stored artifact and then takes the same path. The small helpers convert database
 * errors into library errors, and the tier names feed the job key, the payload and the cache path
 * alike.
 */
#include "ambrisa/library/thumbnails.hpp"
#include "ambrisa/platform/utf8.hpp"

#include <nlohmann/json.hpp>

#include "ambrisa/db/catalog/thumbnail_jobs.hpp"
#include "ambrisa/db/connection.hpp"
#include "ambrisa/db/jobs.hpp"
#include "ambrisa/library/catalog.hpp"
#include "ambrisa/library/jobs.hpp"
#include "ambrisa/library/original.hpp"

namespace ambrisa::library {

namespace {

LibraryError catalog_error(const db::DbError& error) { return LibraryError::catalog(error.message()); }

// Drops the value of a successful result, since the callers here need only success or the
// converted error.
template <typename T>
std::expected<void, LibraryError> done_or_catalog_error(std::expected<T, db::DbError> done) {
  if (!done) return std::unexpected(catalog_error(done.error()));
  return {};
}

// One pooled connection for a job-queue statement.
template <typename Statement>
std::expected<void, LibraryError> on_connection(const db::Pool& pool, Statement statement) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(catalog_error(conn.error()));
  return done_or_catalog_error(statement(**conn));
}

}  // namespace

// Tells a source that may come back from a real failure, which lets request_thumbnail skip the job
// quietly. For cloud errors the provider detail must be present before its kind is read.
bool source_unavailable_for_now(const LibraryError& e) {
  using K = LibraryError::Kind;
  if (e.kind == K::SourceNotFound || e.kind == K::SourceOffline || e.kind == K::SourceChangedBeforeRescan) return true;
  return e.kind == K::Cloud && e.provider && e.provider->kind == ProviderError::Kind::SourceOffline;
}

std::expected<std::string, LibraryError> thumbnail_job_payload(const platform::Uuid& asset_id,
                                                               const std::filesystem::path& source,
                                                               const std::filesystem::path& destination,
                                                               ThumbnailTier tier, const std::string& blob_hash,
                                                               bool analysis_escalation, bool video) {
  // Checked up front because dump() throws on strings that are not valid UTF-8, while this
  // function reports errors by value.
  if (!platform::is_valid_utf8(source.string()) || !platform::is_valid_utf8(destination.string())) {
    return std::unexpected(LibraryError::make(LibraryError::Kind::Json, "path is not valid Unicode"));
  }
  nlohmann::ordered_json payload{{"assetId", asset_id.to_string()},
                                 {"source", source.string()},
                                 {"destination", destination.string()},
                                 {"tier", std::string(thumbnail_tier_text(tier))},
                                 {"sourceRevision", blob_hash},
                                 {"analysisEscalation", analysis_escalation},
                                 {"priorityEpoch", 0},
                                 {"forceRegenerate", true},
                                 {"queueClass", video ? "backfill" : "live"}};
  return payload.dump();
}

std::string_view thumbnail_tier_text(ThumbnailTier tier) {
  switch (tier) {
    case ThumbnailTier::Tiny: return "tiny";
    case ThumbnailTier::Grid: return "grid";
    case ThumbnailTier::Preview: return "preview";
  }
  // Reached only by a value that matches none of the cases.
  return "grid";
}

std::expected<ThumbnailTier, LibraryError> parse_thumbnail_tier(std::string_view text) {
  // Comparing against thumbnail_tier_text keeps the names in one place. The match is exact, so
  // "Grid" is refused.
  for (auto tier : {ThumbnailTier::Tiny, ThumbnailTier::Grid, ThumbnailTier::Preview}) {
    if (thumbnail_tier_text(tier) == text) return tier;
  }
  return std::unexpected(LibraryError::make(LibraryError::Kind::InvalidThumbnailTier, std::string(text)));
}

// A hash starting with "ab12" and the Grid tier give thumbnails/v3/ab/ab12.../grid.webp under the
// cache root. parse_thumbnail_cache_entry recognises this layout, so the two must change together.
std::filesystem::path thumbnail_cache_path(const std::filesystem::path& cache_root, std::string_view blob_hash,
                                           ThumbnailTier tier) {
  return cache_root / "thumbnails" / "v3" / std::string(blob_hash.substr(0, 2)) / std::string(blob_hash) /
         (std::string(thumbnail_tier_text(tier)) + ".webp");
}

std::expected<void, LibraryError> request_thumbnail(const LibraryContext& context, const platform::Uuid& asset_id,
                                                    std::string_view tier_text, bool interactive,
                                                    bool analysis_escalation) {
  const db::Pool* pool = context.catalog();
  if (!pool) return std::unexpected(LibraryError::catalog("catalog connection pool is unavailable"));
  auto asset = catalog::fetch_asset_original(*pool, asset_id);
  if (!asset) return std::unexpected(asset.error());
  // An unknown asset is not an error: the call succeeds and no job is queued.
  if (!*asset) return {};
  auto original = resolve_original_source(context, asset_id);
  if (!original) {
    if (source_unavailable_for_now(original.error())) return {};
    return std::unexpected(original.error());
  }
  // The resolved original must still have the hash the asset row had. If it changed between the
  // two lookups, no job is queued, so a thumbnail of other content is not filed under the old
  // hash.
  if (!*original || (*original)->original_blob_hash != (*asset)->original_blob_hash) return {};
  auto tier = parse_thumbnail_tier(tier_text);
  if (!tier) return std::unexpected(tier.error());

  const bool video = (*asset)->media_kind == "video";
  // Only a preview of something other than a video keeps its own tier. A tiny request, and a
  // preview of a video, both become a grid job.
  const ThumbnailTier job_tier = *tier == ThumbnailTier::Preview && !video ? ThumbnailTier::Preview : ThumbnailTier::Grid;
  const std::string job_class(thumbnail_tier_text(job_tier));
  // The key uses the job tier, not the requested one, so tiny and grid requests for an asset share
  // "asset:<id>:thumbnail:grid". The promotion and escalation below address the job by this key
  // and the space.
  const std::string key = "asset:" + asset_id.to_string() + ":thumbnail:" + job_class;

  auto root = context.thumbnail_cache_root();
  if (!root) return std::unexpected(root.error());
  const std::filesystem::path destination = thumbnail_cache_path(*root, (*asset)->original_blob_hash, job_tier);
  auto payload = thumbnail_job_payload(asset_id, (*original)->path, destination, job_tier,
                                       (*asset)->original_blob_hash, analysis_escalation, video);
  if (!payload) return std::unexpected(payload.error());
  const platform::Uuid space = (*asset)->space_id;
  auto job = jobs::enqueue_job_with_policy(*pool, space, "generate_thumbnail", key, *payload, false);
  if (!job) return std::unexpected(job.error());
  // These steps follow the enqueue because they refer to the job by its key. Each one takes a
  // pooled connection of its own, and an error from either is returned to the caller.
  if (interactive) {
    auto bumped = on_connection(*pool, [&](db::Connection& conn) {
      return db::promote_job_interactive(conn, space, db::JobKind::GenerateThumbnail, key);
    });
    if (!bumped) return bumped;
  }
  if (analysis_escalation) {
    auto marked = on_connection(
        *pool, [&](db::Connection& conn) { return db::escalate_thumbnail_analysis(conn, space, key); });
    if (!marked) return marked;
  }
  return {};
}

std::expected<void, LibraryError> regenerate_thumbnail(const LibraryContext& context, const platform::Uuid& asset_id,
                                                       std::string_view tier, bool interactive) {
  const db::Pool* pool = context.catalog();
  if (!pool) return std::unexpected(LibraryError::catalog("catalog connection pool is unavailable"));
  // The artifact goes first, and a failed delete ends the call before any job is requested. The
  // tier text is passed on as given; request_thumbnail does the parsing.
  auto deleted =
      done_or_catalog_error(db::catalog::delete_thumbnail_artifact(*pool, asset_id, std::string(tier)));
  if (!deleted) return deleted;
  return request_thumbnail(context, asset_id, tier, interactive, false);
}

}  // namespace ambrisa::library
