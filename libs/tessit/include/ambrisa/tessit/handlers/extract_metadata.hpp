#pragma once

// The body of an extract_metadata job: the file's probe, the asset that owns
// its content (new or merged), its metadata, source binding, timeline time,
// capture-time evidence, media groups and grid thumbnail, and the completion
// that settles its scan item.

#include "ambrisa/db/error.hpp"
#include "ambrisa/db/jobs.hpp"
#include "ambrisa/db/pool.hpp"
#include "ambrisa/json/error.hpp"
#include "ambrisa/library/errors.hpp"
#include "ambrisa/media/probe.hpp"
#include "ambrisa/platform/process.hpp"
#include "ambrisa/tessit/handlers/context.hpp"
#include "ambrisa/tessit/handlers/payloads.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace ambrisa::tessit::handlers {

inline constexpr std::string_view kCaptureTimeParser = "ambrisa-exiftool-capture-time-v1";

std::expected<ExtractMetadataPayload, json::JsonError> read_extract_metadata_payload(std::string_view text);

// What the asset transaction writes.
struct AssetRecordInput {
  platform::Uuid space_id;
  platform::Uuid library_id;
  std::string relative_path;
  std::string blob_hash;
  media::MediaProbe probe;
};

struct AssetUpsert {
  platform::Uuid asset_id;
  bool merged_existing = false;
};

// Blob, asset (merged by content within the space), metadata row, timeline
// time and source binding in one transaction. Values beyond their column's
// range fail with MetadataOutOfRange before any statement.
std::expected<AssetUpsert, db::DbError> upsert_hashed_asset(const db::Pool& pool, const AssetRecordInput& input);

std::expected<void, db::DbError> set_timeline_fallback(const db::Pool& pool, const platform::Uuid& asset_id,
                                                       media::UtcInstant fallback);
std::expected<void, db::DbError> set_timeline_from_file_time(const db::Pool& pool, const platform::Uuid& asset_id,
                                                             std::int64_t modified_unix_nanos);
// captured_at, else created_at, else the file time.
std::expected<void, db::DbError> refine_timeline(const db::Pool& pool, const platform::Uuid& asset_id,
                                                 const media::MediaProbe& probe, std::int64_t modified_unix_nanos);

struct CaptureTimeEvidence {
  platform::Uuid asset_id;
  std::string source_blob_hash;
  std::optional<std::string> local_time;
  std::optional<std::int32_t> offset_seconds;
  std::string source_tag;
  std::string parser_version{kCaptureTimeParser};
};

// Checks the evidence (MetadataOutOfRange on a blank tag or parser, a local
// time that is not "YYYY-MM-DDTHH:MM:SS[.f]", an offset beyond 14 h or
// without a local time), then upserts the asset's one evidence row.
std::expected<void, db::DbError> record_capture_time_evidence(const db::Pool& pool, const CaptureTimeEvidence& input);

// The grid thumbnail job's payload (with its queueClass) for an indexed file.
nlohmann::json grid_thumbnail_payload(const std::filesystem::path& cache_root, const platform::Uuid& asset_id,
                                      const ExtractMetadataPayload& payload, const media::MediaProbe& probe,
                                      const db::Json& job_payload);

struct ExtractMetadataOutcome {
  platform::Uuid asset_id;
  bool merged_existing = false;
};

// Runs the job. `interrupt` is the job's cancellation signal; the probe and
// an inline thumbnail render stop when it is cancelled.
std::expected<ExtractMetadataOutcome, library::LibraryError> run_extract_metadata_job(
    const HandlerContext& context, const db::Job& job, const platform::CancellationToken& interrupt);

}  // namespace ambrisa::tessit::handlers
