/*
 * Turns one hashed media file into catalog records and closes its job. run_extract_metadata_job
 * takes the probe from the payload or reads the file, looks for motion evidence, and then writes
 * the asset, its timeline, capture-time evidence, pair grouping and motion component before it
 * renders or queues the grid thumbnail. The asset write comes first among these because later
 * steps need its id. Interruption checks sit between the steps, the first error ends the run, and
 * the job counts as done only if finish_job still accepts it at the end.
 */
#include "ambrisa/tessit/handlers/extract_metadata.hpp"

#include "ambrisa/db/catalog/motion_component_records.hpp"
#include "ambrisa/db/enqueue.hpp"
#include "ambrisa/json/format.hpp"
#include "ambrisa/media/evidence_probes.hpp"
#include "ambrisa/tessit/handlers/motion_component.hpp"
#include "ambrisa/library/thumbnails.hpp"
#include "ambrisa/media/thumbnail.hpp"
#include "ambrisa/tessit/handlers/catalog_writes.hpp"
#include "ambrisa/tessit/handlers/job_steps.hpp"
#include "ambrisa/tessit/handlers/media_groups.hpp"

#include <chrono>
#include <filesystem>
#include <limits>
#include <system_error>
#include <variant>

namespace ambrisa::tessit::handlers {

namespace {

using Kind = LibraryError::Kind;

// A cancelled probe or render becomes the job's own cancellation error, so that callers can tell a
// stop from a failed read; other engine errors keep just their message text.
LibraryError media_error(const media::MediaEngineError& error) {
  if (std::holds_alternative<media::Cancelled>(error.kind)) return job_error(kJobCanceled);
  return job_error(error.message());
}

template <class T>
std::expected<T, LibraryError> from_db(std::expected<T, db::DbError> value) {
  if (!value) return std::unexpected(catalog_error(value.error()));
  // A void result has no value to dereference, so the move in the other branch would not compile
  // for it; if constexpr discards that branch.
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*value);
  }
}

std::int64_t priority_epoch(const media::MediaProbe& probe, const db::Json& job_payload) {
  // The capture time wins over the payload's priorityEpoch. floor rounds towards the past before
  // 1970 too: a capture 0.5 s before the epoch gives -1, where a duration_cast would give 0.
  if (probe.captured_at) {
    return std::chrono::floor<std::chrono::seconds>(*probe.captured_at).time_since_epoch().count();
  }
  // A bad payload does not fail the job here: unparsable text, a value that is not an object or a
  // missing key gives priority 0.
  auto parsed = json::parse(job_payload.text);
  if (!parsed || !parsed->is_object()) return 0;
  auto it = parsed->find("priorityEpoch");
  if (it == parsed->end()) return 0;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_number_unsigned()) {
    const auto value = it->get<std::uint64_t>();
    return value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? static_cast<std::int64_t>(value)
               : 0;
  }
  return 0;
}

// Renders the grid tier inside this job and records it against the asset's original.
std::expected<void, LibraryError> render_grid_inline(const HandlerContext& context, const ThumbnailPayload& payload,
                                                     const platform::CancellationToken& interrupt) {
  const std::filesystem::path destination(payload.destination);
  std::error_code ec;
  std::filesystem::create_directories(destination.parent_path(), ec);
  if (ec) return std::unexpected(LibraryError::from_io(library::IoError{ec, ec.message()}));
  auto rendered = media::render_thumbnail_cancellable(context.media, payload.source, destination,
                                                      media::ThumbnailTier::Grid, interrupt);
  if (!rendered) return std::unexpected(media_error(rendered.error()));
  // The size is read back from the rendered file, so the render must come first; if it cannot be
  // read, no artifact is recorded.
  const auto size = std::filesystem::file_size(destination, ec);
  if (ec) return std::unexpected(LibraryError::from_io(library::IoError{ec, ec.message()}));
  return from_db(record_thumbnail_artifact(context.pool, payload.asset_id, payload.tier, payload.destination,
                                           static_cast<std::int64_t>(size), payload.analysis_escalation,
                                           payload.source_revision.value_or(std::string())));
}

std::expected<void, LibraryError> ensure_grid_thumbnail(const HandlerContext& context, const db::Job& job,
                                                        const platform::Uuid& asset_id,
                                                        const ExtractMetadataPayload& payload,
                                                        const media::MediaProbe& probe,
                                                        const platform::CancellationToken& interrupt) {
  if (auto ok = check_job_interruption(context.pool, job); !ok) return std::unexpected(ok.error());
  auto root = context.library.thumbnail_cache_root();
  if (!root) return std::unexpected(root.error());
  // Both routes below start from this JSON, so an inline render and a queued one agree on source,
  // destination and tier.
  auto value = grid_thumbnail_payload(*root, asset_id, payload, probe, job.payload);
  if (payload.inline_thumbnail) {
    auto thumbnail = json::read_value<ThumbnailPayload>(value);
    if (!thumbnail) return std::unexpected(LibraryError::make(Kind::Json, thumbnail.error().text()));
    return render_grid_inline(context, *thumbnail, interrupt);
  }
  // The key is built from the asset id and the tier, so repeated requests for one asset's grid
  // thumbnail carry the same key.
  auto queued = db::enqueue_job(context.pool, job.space_id, db::JobKind::GenerateThumbnail,
                                "asset:" + asset_id.to_string() + ":thumbnail:grid", db::Json{json::to_text(value)});
  if (!queued) return std::unexpected(catalog_error(queued.error()));
  return {};
}

// The Motion photo evidence of a JPEG, HEIC or AVIF still; a failed probe
// only means that the file has no candidate.
std::expected<std::optional<MotionZevirCandidate>, LibraryError> motion_candidate(
    const HandlerContext& context, const db::Job& job, const ExtractMetadataPayload& payload,
    const media::MediaProbe& probe, const platform::CancellationToken& interrupt) {
  // Three outcomes are kept apart: an error stops the job, an empty optional lets it go on without
  // a motion component, and a value is recorded once the asset exists.
  const auto& mime = probe.mime_type;
  if (mime != "image/jpeg" && mime != "image/heic" && mime != "image/avif") return std::nullopt;
  auto evidence = media::probe_pair_evidence_known(context.media, payload.path, probe, interrupt);
  if (!evidence) {
    // The token is tested as well as the error kind, because a stop can surface as another engine
    // error; taking that for a file without a candidate would let a cancelled job go on to the
    // catalog writes.
    if (std::holds_alternative<media::Cancelled>(evidence.error().kind) || interrupt.is_cancelled()) {
      return std::unexpected(job_error(kJobCanceled));
    }
    return std::nullopt;
  }
  if (auto ok = check_job_interruption(context.pool, job); !ok) return std::unexpected(ok.error());
  return match_motion_zevir_candidate(evidence->motion_zevir, mime);
}

std::expected<void, LibraryError> record_motion_component(const db::Pool& pool, const db::Job& job,
                                                          const ExtractMetadataPayload& payload,
                                                          const media::MediaProbe& probe,
                                                          const platform::Uuid& asset_id,
                                                          const MotionZevirCandidate& candidate) {
  // Offset and length arrive unsigned but are stored as signed 64-bit values, so both are compared
  // before the casts below: 9223372036854775807 passes, while 9223372036854775808 would turn
  // negative and is refused.
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (candidate.video_offset > max || candidate.video_length > max) {
    return std::unexpected(LibraryError::make(Kind::MetadataOutOfRange, payload.path));
  }
  const db::catalog::MotionZevirComponentInput input{
      .presentation_timestamp_us = candidate.presentation_timestamp_us,
      .source_blob_hash = payload.blob_hash,
      .parser_version = std::string(kMotionParserVersion),
      .evidence_digest = json::canonical_sha256(candidate.evidence),
      .evidence = candidate.evidence,
      .primary_mime_type = probe.mime_type,
      .video_mime_type = candidate.video_mime_type,
      .video_codec = candidate.video_codec,
      .asset_id = asset_id,
      .space_id = job.space_id,
      .video_offset = static_cast<std::int64_t>(candidate.video_offset),
      .video_length = static_cast<std::int64_t>(candidate.video_length)};
  auto recorded = db::catalog::record_motion_zevir_component(pool, input);
  if (!recorded) return std::unexpected(catalog_error(recorded.error()));
  return {};
}

}  // namespace

std::expected<ExtractMetadataPayload, json::JsonError> read_extract_metadata_payload(std::string_view text) {
  return json::read_text<ExtractMetadataPayload>(text);
}

nlohmann::json grid_thumbnail_payload(const std::filesystem::path& cache_root, const platform::Uuid& asset_id,
                                      const ExtractMetadataPayload& payload, const media::MediaProbe& probe,
                                      const db::Json& job_payload) {
  // The destination depends on the cache root, the blob hash and the tier, not on the asset id, so
  // files with equal content share one cached image.
  const ThumbnailPayload thumbnail{
      .asset_id = asset_id,
      .source = payload.path,
      .destination = library::thumbnail_cache_path(cache_root, payload.blob_hash, library::ThumbnailTier::Grid).string(),
      .tier = "grid",
      .source_revision = payload.blob_hash,
      .analysis_escalation = false,
      .priority_epoch = priority_epoch(probe, job_payload),
      .force_regenerate = false};
  auto value = json::write_value(thumbnail);
  // queueClass is added to the JSON object after the struct is written out. Videos get "backfill",
  // and whatever else the probe reports gets "live".
  value["queueClass"] = probe.kind == media::MediaKind::Video ? "backfill" : "live";
  return value;
}

std::expected<ExtractMetadataOutcome, LibraryError> run_extract_metadata_job(
    const HandlerContext& context, const db::Job& job, const platform::CancellationToken& interrupt) {
  const auto& pool = context.pool;
  // The kind is tested on the object passed in, not read again from the database.
  // run_hash_asset_job relies on this: it passes a copy of its own job with kind and payload
  // replaced, and finish_job then closes that same row.
  if (job.kind != db::JobKind::ExtractMetadata || job.state != db::JobState::Running) {
    return std::unexpected(job_error(kExpectedRunningJob));
  }
  auto payload = read_extract_metadata_payload(job.payload.text);
  if (!payload) return std::unexpected(LibraryError::make(Kind::Json, payload.error().text()));
  if (auto ok = check_job_interruption(pool, job); !ok) return std::unexpected(ok.error());

  media::MediaProbe probe;
  // A probe supplied by the caller saves another read of the file. It goes back through text
  // because read_media_probe takes a string, and a malformed one fails the job instead of falling
  // back to probing.
  if (payload->precomputed_probe) {
    auto given = media::read_media_probe(json::to_text(*payload->precomputed_probe));
    if (!given) return std::unexpected(LibraryError::make(Kind::Json, "precomputedProbe: " + given.error()));
    probe = std::move(*given);
  } else {
    auto probed = media::probe_metadata_cancellable(context.media, payload->path, interrupt);
    if (!probed) return std::unexpected(media_error(probed.error()));
    probe = std::move(*probed);
  }
  if (auto ok = check_job_interruption(pool, job); !ok) return std::unexpected(ok.error());
  // Motion evidence is settled before the asset is written, so a cancellation found here leaves no
  // asset behind from this run.
  auto motion = motion_candidate(context, job, *payload, probe, interrupt);
  if (!motion) return std::unexpected(motion.error());

  // From here on the steps take the pool and share no transaction: if one fails, those before it
  // are not undone by this function.
  auto asset = from_db(upsert_hashed_asset(pool, AssetRecordInput{.space_id = job.space_id,
                                                                  .library_id = payload->library_id,
                                                                  .relative_path = payload->relative_path,
                                                                  .blob_hash = payload->blob_hash,
                                                                  .probe = probe}));
  if (!asset) return std::unexpected(asset.error());

  if (auto ok = from_db(refine_timeline(pool, asset->asset_id, probe, payload->modified_unix_nanos)); !ok) {
    return std::unexpected(ok.error());
  }
  if (probe.captured_source_tag) {
    const CaptureTimeEvidence evidence{.asset_id = asset->asset_id,
                                       .source_blob_hash = payload->blob_hash,
                                       .local_time = probe.captured_local,
                                       .offset_seconds = probe.captured_offset_seconds,
                                       .source_tag = *probe.captured_source_tag};
    if (auto ok = from_db(record_capture_time_evidence(pool, evidence)); !ok) return std::unexpected(ok.error());
  }
  // Grouping follows the upsert, so that the asset just recorded can take part in a pair.
  if (auto ok = from_db(auto_group_media_pairs(pool, payload->relative_path, job.space_id, payload->library_id));
      !ok) {
    return std::unexpected(ok.error());
  }
  if (*motion) {
    if (auto ok = record_motion_component(pool, job, *payload, probe, asset->asset_id, **motion); !ok) {
      return std::unexpected(ok.error());
    }
  }
  // The thumbnail comes before finish_job, so a failed render or enqueue returns its error while
  // the job is still open.
  if (auto ok = ensure_grid_thumbnail(context, job, asset->asset_id, *payload, probe, interrupt); !ok) {
    return std::unexpected(ok.error());
  }

  std::optional<ScanItemOutcome> item;
  // Without a scan id no item outcome is handed to finish_job. With one, the outcome tells a file
  // that joined an existing asset ("merged") from a new one ("indexed").
  if (payload->scan_id) {
    item = ScanItemOutcome{*payload->scan_id, payload->relative_path, asset->merged_existing ? "merged" : "indexed"};
  }
  auto finished = finish_job(pool, job, item);
  if (!finished) return std::unexpected(catalog_error(finished.error()));
  // A false result is not a database error: the lease was lost. The caller then gets an error
  // although the catalog writes above have been made.
  if (!*finished) return std::unexpected(job_error(kLeaseLost));
  return ExtractMetadataOutcome{asset->asset_id, asset->merged_existing};
}

}  // namespace ambrisa::tessit::handlers
