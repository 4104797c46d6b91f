#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ambrisa/media/thumbnail.hpp"
#include "ambrisa/platform/uuid.hpp"

namespace ambrisa::media {

// A failed thumbnail job: its one-line text, as the job row records it.
struct ThumbnailJobError {
  enum class Kind { unexpected_job, payload, canceled, paused, catalog, io, unavailable, escaped, changed, media, range };
  Kind kind = Kind::io;
  std::string message;
};

// The job's payload; "source" and "destination" are read but never trusted.
struct ThumbnailPayload {
  platform::Uuid asset_id;
  std::string source;
  std::string destination;
  ThumbnailTier tier = ThumbnailTier::Grid;
  std::optional<std::string> source_revision;
  bool analysis_escalation = false;
  std::int64_t priority_epoch = 0;
  bool force_regenerate = false;
};
std::expected<ThumbnailPayload, std::string> read_thumbnail_payload(std::string_view json);

struct ThumbnailJob {
  platform::Uuid job_id;
  std::string kind;   // must be "generate_thumbnail"
  std::string state;  // must be "running"
  std::string payload;
};

struct ThumbnailJobOutput {
  platform::Uuid asset_id;
  std::filesystem::path thumbnail_path;
  ThumbnailTier tier = ThumbnailTier::Grid;
};

struct ThumbnailAsset {
  std::string original_blob_hash;
  MediaKind media_kind = MediaKind::Image;
};

struct ThumbnailSource {
  std::filesystem::path path;
  std::string original_blob_hash;
};

struct ThumbnailArtifact {
  platform::Uuid asset_id;
  ThumbnailTier tier = ThumbnailTier::Grid;
  std::string path;
  std::int64_t byte_length = 0;
  bool analysis_escalation = false;
  std::string expected_source_blob_hash;
};

// What the job needs of the catalog, the cache and the original's location.
// Errors come back as ThumbnailJobError values with their final text.
class ThumbnailJobServices {
 public:
  virtual ~ThumbnailJobServices() = default;
  // Fails with kind canceled ("library job was canceled") or paused ("library
  // job was paused") from the job's row, or a catalog error.
  virtual std::expected<void, ThumbnailJobError> ensure_job_active(const platform::Uuid& job_id) = 0;
  virtual std::expected<std::optional<ThumbnailAsset>, ThumbnailJobError> fetch_asset_original(const platform::Uuid& asset_id) = 0;
  virtual std::expected<std::filesystem::path, ThumbnailJobError> thumbnail_cache_root() = 0;
  virtual std::expected<std::optional<ThumbnailSource>, ThumbnailJobError> resolve_original_source(const platform::Uuid& asset_id) = 0;
  // The path to read (a staged local copy for network sources, else the source).
  virtual std::expected<std::filesystem::path, ThumbnailJobError> acquire_processing_source(
      const std::filesystem::path& source, const std::string& staged_name, bool video) = 0;
  virtual void release_processing_source(const std::filesystem::path& path) = 0;
  // Writes the row only while the asset's original still has the expected hash.
  virtual std::expected<void, ThumbnailJobError> record_thumbnail_artifact(const ThumbnailArtifact& artifact) = 0;
};

// <root>/thumbnails/v3/<first two of hash>/<hash>/<tier>.webp
std::filesystem::path thumbnail_path_for(const std::filesystem::path& cache_root, std::string_view blob_hash,
                                         ThumbnailTier tier);

// True when the bytes are 4 bytes to 32 MiB long and decode as an image whose
// format is recognised from its content. Valid digests are remembered.
bool digest_in_registry(std::string_view bytes);
// The same check, answering the bytes' SHA-256 (lower-case hex) when they pass.
std::optional<std::string> registered_image_digest(std::string_view bytes);

struct ExistingThumbnail {
  bool valid = false;
  std::uint64_t bytes_read = 0;
};
// Reuse test of a stored thumbnail: confined to the cache root (links
// resolved), at most 32 MiB + 1 bytes read, then the content check.
std::expected<ExistingThumbnail, ThumbnailJobError> existing_thumbnail_is_valid(const std::filesystem::path& cache_root,
                                                                               const std::filesystem::path& thumbnail);

// Renders while watching the token: "library job was canceled" when it is set
// before or during the rendering (the running tool is killed).
std::expected<void, ThumbnailJobError> render_thumbnail_guarded(const MediaEngine& engine,
                                                                const std::filesystem::path& source,
                                                                const std::filesystem::path& thumbnail,
                                                                ThumbnailTier tier, const CancellationToken& token);

// The body of a generate_thumbnail job. Blocking.
std::expected<ThumbnailJobOutput, ThumbnailJobError> run_thumbnail_job(ThumbnailJobServices& services,
                                                                       const ThumbnailJob& job,
                                                                       const MediaEngine& engine,
                                                                       const CancellationToken& token);

}  // namespace ambrisa::media
