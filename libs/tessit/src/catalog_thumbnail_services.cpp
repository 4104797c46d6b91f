/*
 * Answers a thumbnail job's questions from the catalog and the library, and turns their failures
 * into ThumbnailJobError. The kind tells the caller what happened: catalog for database and
 * library errors, io for staging errors, canceled or paused for a job that should stop. Lookups
 * that find nothing return an empty optional, which is a success and not an error. The methods
 * share only context_ and is_network_, and those that use the catalog pool directly check first
 * that there is one, since context_ may have none.
 */
#include "ambrisa/tessit/catalog_thumbnail_services.hpp"
#include "ambrisa/db/catalog/file_records.hpp"

#include "ambrisa/db/connection.hpp"
#include "ambrisa/db/jobs.hpp"
#include "ambrisa/library/catalog.hpp"
#include "ambrisa/library/original.hpp"

namespace ambrisa::tessit {

namespace fs = std::filesystem;
using media::ThumbnailArtifact;
using media::ThumbnailAsset;
using media::ThumbnailJobError;
using media::ThumbnailSource;

namespace {

ThumbnailJobError catalog_error(std::string message) { return {ThumbnailJobError::Kind::catalog, std::move(message)}; }

ThumbnailJobError library_error(const library::LibraryError& error) {
  return {ThumbnailJobError::Kind::catalog, error.message()};
}

}  // namespace

CatalogThumbnailServices::CatalogThumbnailServices(library::LibraryContext context,
                                                   std::function<bool(const fs::path&)> is_network)
    : context_(std::move(context)), is_network_(std::move(is_network)) {}

// Succeeds only when the job's state and its pause request could both be read and neither says
// stop; a failed read counts as an error, not as an active job. Cancellation is tested first, so a
// job both canceled and asked to pause reports canceled. Both queries use the one connection.
std::expected<void, ThumbnailJobError> CatalogThumbnailServices::ensure_job_active(const platform::Uuid& job_id) {
  const db::Pool* pool = context_.catalog();
  if (!pool) return std::unexpected(catalog_error("catalog connection pool is unavailable"));
  auto conn = pool->acquire();
  if (!conn) return std::unexpected(catalog_error(conn.error().message()));
  auto state = db::fetch_job_state(**conn, job_id);
  if (!state) return std::unexpected(catalog_error(state.error().message()));
  if (*state == db::JobState::Canceled) {
    return std::unexpected(ThumbnailJobError{ThumbnailJobError::Kind::canceled, "library job was canceled"});
  }
  auto pause = db::job_pause_requested(**conn, job_id);
  if (!pause) return std::unexpected(catalog_error(pause.error().message()));
  if (*pause == true)
    return std::unexpected(ThumbnailJobError{ThumbnailJobError::Kind::paused, "library job was paused"});
  return {};
}

std::expected<std::optional<ThumbnailAsset>, ThumbnailJobError> CatalogThumbnailServices::fetch_asset_original(
    const platform::Uuid& asset_id) {
  const db::Pool* pool = context_.catalog();
  if (!pool) return std::unexpected(catalog_error("catalog connection pool is unavailable"));
  auto row = library::catalog::fetch_asset_original(*pool, asset_id);
  if (!row) return std::unexpected(library_error(row.error()));
  if (!*row) return std::optional<ThumbnailAsset>{};
  auto kind = media::media_kind_from_text((*row)->media_kind);
  // A kind this code cannot read is an error rather than an empty result, so it is not mistaken
  // for an asset that was not found.
  if (!kind) return std::unexpected(catalog_error("unknown media kind in the catalog: " + (*row)->media_kind));
  return std::optional<ThumbnailAsset>(ThumbnailAsset{(*row)->original_blob_hash, *kind});
}

std::expected<fs::path, ThumbnailJobError> CatalogThumbnailServices::thumbnail_cache_root() {
  auto root = context_.thumbnail_cache_root();
  if (!root) return std::unexpected(library_error(root.error()));
  return *root;
}

std::expected<std::optional<ThumbnailSource>, ThumbnailJobError> CatalogThumbnailServices::resolve_original_source(
    const platform::Uuid& asset_id) {
  auto resolved = library::resolve_original_source(context_, asset_id);
  if (!resolved) return std::unexpected(library_error(resolved.error()));
  if (!*resolved) return std::optional<ThumbnailSource>{};
  return std::optional<ThumbnailSource>(ThumbnailSource{(*resolved)->path, (*resolved)->original_blob_hash});
}

std::expected<fs::path, ThumbnailJobError> CatalogThumbnailServices::acquire_processing_source(
    const fs::path& source, const std::string& staged_name, bool video) {
  auto root = context_.thumbnail_cache_root();
  // A cache root that cannot be resolved does not fail here: staging gets an empty path, and only
  // its own error ends the call, as kind io.
  media::StagingOptions options{root ? *root : fs::path(), is_network_};
  auto staged = media::acquire_processing_source(source, staged_name, options,
                                                 video ? media::StagingKind::video : media::StagingKind::image);
  if (!staged) return std::unexpected(ThumbnailJobError{ThumbnailJobError::Kind::io, staged.error().message});
  return *staged;
}

void CatalogThumbnailServices::release_processing_source(const fs::path& path) {
  auto root = context_.thumbnail_cache_root();
  // Without a root nothing is released, and the void return gives the caller no sign of it.
  if (root) media::release_processing_source(path, *root);
}

std::expected<void, ThumbnailJobError> CatalogThumbnailServices::record_thumbnail_artifact(
    const ThumbnailArtifact& artifact) {
  const db::Pool* pool = context_.catalog();
  if (!pool) return std::unexpected(catalog_error("catalog connection pool is unavailable"));
  // Written only while the asset's original still has the expected hash; an
  // original that changed meanwhile leaves the catalog as it is.
  auto done = db::catalog::record_thumbnail_artifact(
      *pool, artifact.asset_id, media::thumbnail_tier_text(artifact.tier), artifact.path, artifact.byte_length,
      artifact.analysis_escalation, artifact.expected_source_blob_hash);
  // A changed source comes back as success, so the caller cannot tell it from a written record and
  // the job does not fail over it.
  if (!done && done.error().code() == db::DbErrorCode::ThumbnailSourceChanged) return {};
  if (!done) return std::unexpected(catalog_error(done.error().message()));
  return {};
}

}  // namespace ambrisa::tessit
