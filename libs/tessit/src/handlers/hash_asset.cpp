#include "ambrisa/tessit/handlers/hash_asset.hpp"

#include "ambrisa/db/enqueue.hpp"
#include "ambrisa/library/remote_files.hpp"
#include "ambrisa/tessit/handlers/catalog_writes.hpp"
#include "ambrisa/tessit/handlers/job_steps.hpp"
#include "ambrisa/tessit/handlers/payloads.hpp"

#include <filesystem>
#include <system_error>

namespace ambrisa::tessit::handlers {

namespace {

using Kind = LibraryError::Kind;

// Whether the file still has the size and time the scan recorded.
std::expected<bool, LibraryError> unchanged_since_scan(const HashAssetPayload& payload) {
  const std::filesystem::path path(payload.path);
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return std::unexpected(LibraryError::from_io(library::IoError{ec, ec.message() + ": " + payload.path}));
  const auto time = std::filesystem::last_write_time(path, ec);
  if (ec) return std::unexpected(LibraryError::from_io(library::IoError{ec, ec.message() + ": " + payload.path}));
  auto nanos = file_modified_unix_nanos(time, path);
  if (!nanos) return std::unexpected(nanos.error());
  return static_cast<std::int64_t>(size) == payload.byte_length && *nanos == payload.modified_unix_nanos;
}

}  // namespace

std::expected<std::string, LibraryError> run_hash_asset_job(const HandlerContext& context, const db::Job& job) {
  const auto& pool = context.pool;
  if (job.kind != db::JobKind::HashAsset || job.state != db::JobState::Running) {
    return std::unexpected(job_error(kExpectedRunningJob));
  }
  auto payload = json::read_text<HashAssetPayload>(job.payload.text);
  if (!payload) return std::unexpected(LibraryError::make(Kind::Json, payload.error().text()));
  if (auto ok = check_job_interruption(pool, job); !ok) return std::unexpected(ok.error());

  const auto changed = [&] { return LibraryError::make(Kind::CandidateChanged, payload->path); };
  auto before = unchanged_since_scan(*payload);
  if (!before) return std::unexpected(before.error());
  if (!*before) return std::unexpected(changed());
  auto hash = library::ingest_file_sha256(payload->path);
  if (!hash) return std::unexpected(LibraryError::from_io(hash.error()));
  auto after = unchanged_since_scan(*payload);
  if (!after) return std::unexpected(after.error());
  if (!*after) return std::unexpected(changed());

  auto marked = mark_library_file_hashed(pool, payload->library_id, payload->relative_path, payload->byte_length,
                                         payload->modified_unix_nanos, *hash);
  if (!marked) return std::unexpected(catalog_error(marked.error()));
  if (!*marked) return std::unexpected(changed());

  ExtractMetadataPayload next{.library_id = payload->library_id,
                              .scan_id = payload->scan_id,
                              .path = payload->path,
                              .relative_path = payload->relative_path,
                              .blob_hash = *hash,
                              .modified_unix_nanos = payload->modified_unix_nanos,
                              .precomputed_probe = std::nullopt,
                              .inline_thumbnail = false};
  // The key names the content too: a file rehashed with new content while its
  // older metadata job waits gets a job of its own.
  auto queued = db::enqueue_job(
      pool, job.space_id, db::JobKind::ExtractMetadata,
      "library:" + payload->library_id.to_string() + ":metadata:" + payload->relative_path + ":" + *hash,
      db::Json{json::write_text(next)});
  if (!queued) return std::unexpected(catalog_error(queued.error()));

  auto finished = finish_job(pool, job, std::nullopt);
  if (!finished) return std::unexpected(catalog_error(finished.error()));
  if (!*finished) return std::unexpected(job_error(kLeaseLost));
  return *hash;
}

}  // namespace ambrisa::tessit::handlers
