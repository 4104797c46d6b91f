#pragma once

#include <functional>

#include "ambrisa/library/context.hpp"
#include "ambrisa/media/staging.hpp"
#include "ambrisa/media/thumbnail_job.hpp"

namespace ambrisa::tessit {

// The thumbnail job's services over the catalog and the library layer: job
// state checks, the asset's original, original resolution, staging below the
// cache root and the thumbnail_artifacts row.
class CatalogThumbnailServices final : public media::ThumbnailJobServices {
 public:
  // `is_network` says which sources are staged first; none stages nothing.
  explicit CatalogThumbnailServices(library::LibraryContext context,
                                    std::function<bool(const std::filesystem::path&)> is_network = {});

  std::expected<void, media::ThumbnailJobError> ensure_job_active(const platform::Uuid& job_id) override;
  std::expected<std::optional<media::ThumbnailAsset>, media::ThumbnailJobError> fetch_asset_original(
      const platform::Uuid& asset_id) override;
  std::expected<std::filesystem::path, media::ThumbnailJobError> thumbnail_cache_root() override;
  std::expected<std::optional<media::ThumbnailSource>, media::ThumbnailJobError> resolve_original_source(
      const platform::Uuid& asset_id) override;
  std::expected<std::filesystem::path, media::ThumbnailJobError> acquire_processing_source(
      const std::filesystem::path& source, const std::string& staged_name, bool video) override;
  void release_processing_source(const std::filesystem::path& path) override;
  std::expected<void, media::ThumbnailJobError> record_thumbnail_artifact(
      const media::ThumbnailArtifact& artifact) override;

 private:
  library::LibraryContext context_;
  std::function<bool(const std::filesystem::path&)> is_network_;
};

}  // namespace ambrisa::tessit
