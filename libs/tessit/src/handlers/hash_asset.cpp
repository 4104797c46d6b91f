#include "ambrisa/tessit/handlers/hash_asset.hpp"

#include "ambrisa/library/remote_files.hpp"
#include "ambrisa/media/probe.hpp"
#include "ambrisa/tessit/handlers/catalog_writes.hpp"
#include "ambrisa/tessit/handlers/extract_metadata.hpp"
#include "ambrisa/tessit/handlers/job_steps.hpp"
#include "ambrisa/tessit/handlers/payloads.hpp"

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <system_error>
#include <thread>
#include <variant>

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

struct HashedAndProbed {
  std::string hash;
  media::MediaProbe probe;
};

// The file's hash, read on a thread of its own, and its metadata probe on this
// one, at the same time. A failed hash stops the probe at once; the job's
// signal stops it too. The hash read is given `hash_limit`; a read that takes
// longer is left to finish on its own and its result dropped.
std::expected<HashedAndProbed, LibraryError> hash_and_probe_impl(const HandlerContext& context,
                                                                 const std::string& path,
                                                                 const platform::CancellationToken& interrupt,
                                                                 std::chrono::seconds hash_limit) {
  if (interrupt.is_cancelled()) return std::unexpected(job_error(kJobCanceled));
  const auto deadline = std::chrono::steady_clock::now() + hash_limit;
  const platform::CancellationToken probe_stop;
  auto hashed = std::make_shared<std::promise<std::expected<std::string, library::IoError>>>();
  auto result = hashed->get_future();
  std::thread([hashed, path, probe_stop] {
    auto hash = library::ingest_file_sha256(path);
    if (!hash) probe_stop.cancel();
    hashed->set_value(std::move(hash));
  }).detach();

  const auto relay = interrupt.subscribe([probe_stop] { probe_stop.cancel(); });
  auto probe = media::probe_metadata_cancellable(context.media, path, probe_stop);
  interrupt.unsubscribe(relay);

  const auto hash_outcome = [&]() -> std::expected<std::string, LibraryError> {
    if (result.wait_until(deadline) != std::future_status::ready) {
      return std::unexpected(job_error("import-scan discovery task failed: hash read timed out after " +
                                       std::to_string(hash_limit.count()) + " seconds: " + path));
    }
    auto hash = result.get();
    if (!hash) return std::unexpected(LibraryError::from_io(hash.error()));
    return std::move(*hash);
  };

  if (!probe) {
    if (!std::holds_alternative<media::Cancelled>(probe.error().kind)) {
      return std::unexpected(job_error(probe.error().message()));
    }
    if (interrupt.is_cancelled()) return std::unexpected(job_error(kJobCanceled));
    // Stopped by the hash side: its failure is the one to report.
    auto hash = hash_outcome();
    if (!hash) return std::unexpected(hash.error());
    return std::unexpected(job_error(kJobCanceled));
  }
  auto hash = hash_outcome();
  if (!hash) return std::unexpected(hash.error());
  return HashedAndProbed{std::move(*hash), std::move(*probe)};
}

}  // namespace

std::expected<std::string, LibraryError> run_hash_asset_job(const HandlerContext& context, const db::Job& job,
                                                            const platform::CancellationToken& interrupt) {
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
  auto read = hash_and_probe_impl(context, payload->path, interrupt, kHashReadLimit);
  if (!read) return std::unexpected(read.error());
  // The hashed bytes are the scanned file's only while its length and time
  // are still the ones the scan saw.
  auto after = unchanged_since_scan(*payload);
  if (!after) return std::unexpected(after.error());
  if (!*after) return std::unexpected(changed());

  auto marked = mark_library_file_hashed(pool, payload->library_id, payload->relative_path, payload->byte_length,
                                         payload->modified_unix_nanos, read->hash);
  if (!marked) return std::unexpected(catalog_error(marked.error()));
  if (!*marked) return std::unexpected(changed());
  if (auto ok = check_job_interruption(pool, job); !ok) return std::unexpected(ok.error());

  auto probe_value = json::parse(media::media_probe_to_json(read->probe));
  if (!probe_value) return std::unexpected(LibraryError::make(Kind::Json, probe_value.error().text()));
  const ExtractMetadataPayload next{.library_id = payload->library_id,
                                    .scan_id = payload->scan_id,
                                    .path = payload->path,
                                    .relative_path = payload->relative_path,
                                    .blob_hash = read->hash,
                                    .modified_unix_nanos = payload->modified_unix_nanos,
                                    .precomputed_probe = std::move(*probe_value),
                                    .inline_thumbnail = false};
  // The metadata step runs on this job's own row and lease: it records the
  // asset and completes the job.
  db::Job metadata_job = job;
  metadata_job.kind = db::JobKind::ExtractMetadata;
  metadata_job.payload = db::Json{json::write_text(next)};
  auto catalogued = run_extract_metadata_job(context, metadata_job, interrupt);
  if (!catalogued) return std::unexpected(catalogued.error());
  return read->hash;
}

}  // namespace ambrisa::tessit::handlers
