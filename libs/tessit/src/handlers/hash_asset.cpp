#include "ambrisa/tessit/handlers/hash_asset.hpp"

#include "ambrisa/library/remote_files.hpp"
#include "ambrisa/media/evidence_probes.hpp"
#include "ambrisa/media/probe.hpp"
#include "ambrisa/media/staging.hpp"
#include "ambrisa/platform/job_timing.hpp"
#include "ambrisa/platform/sha256.hpp"
#include "ambrisa/platform/unique_fd.hpp"
#include "ambrisa/tessit/handlers/catalog_writes.hpp"
#include "ambrisa/tessit/handlers/extract_metadata.hpp"
#include "ambrisa/tessit/handlers/job_steps.hpp"
#include "ambrisa/tessit/handlers/payloads.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>

namespace ambrisa::tessit::handlers {

namespace {

using Kind = LibraryError::Kind;
namespace fs = std::filesystem;

constexpr std::string_view kDiscoveryTaskFailed = "import-scan discovery task failed: ";
constexpr std::string_view kChangedPrefix = "file changed after discovery and must be scanned again: ";

using HashedFile = platform::FileDigest;

// SHA-256 of a file's bytes and how many there were.
std::expected<HashedFile, library::IoError> hash_file(const fs::path& path) {
  auto digest = platform::sha256_file(path);
  if (!digest) return std::unexpected(library::IoError{digest.error(), digest.error().message()});
  return std::move(*digest);
}

struct HashedAndProbed {
  HashedFile file;
  media::MediaProbe probe;
};

// Whether the file's name is one of the still formats whose pair evidence
// the metadata step reads (JPEG, HEIC, AVIF); the step itself decides by the
// probed MIME type.
bool may_carry_pair_evidence(const fs::path& path) {
  std::string extension = path.extension().string();
  for (auto& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return extension == ".jpg" || extension == ".jpeg" || extension == ".heic" || extension == ".avif";
}

// What the hash thread and the probe thread hand back. The hash thread may
// outlive the wait (after a time-out), so the state is shared.
struct ReadState {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<std::expected<HashedFile, library::IoError>> hash;
  std::optional<std::expected<media::MediaProbe, media::MediaEngineError>> probe;
};

// The file's hash and its metadata probe at the same time: the hash on a
// thread of its own, given `limit`; the probe on another, stopped by the
// job's signal. The first failure of either side ends the wait and stops the
// probe; a hash still reading after the limit is left to finish on its own
// and its result dropped.
std::expected<HashedAndProbed, LibraryError> hash_and_probe(const media::MediaEngine& engine, const fs::path& path,
                                                            const platform::CancellationToken& interrupt,
                                                            std::chrono::seconds limit) {
  if (interrupt.is_cancelled()) return std::unexpected(job_error(kJobCanceled));
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto state = std::make_shared<ReadState>();
  const platform::CancellationToken probe_stop;

  std::thread([state, path] {
    auto hash = hash_file(path);
    const std::lock_guard lock(state->mutex);
    state->hash = std::move(hash);
    state->changed.notify_all();
  }).detach();
  std::thread prober([state, &engine, path, probe_stop, timing = platform::JobTiming::current()] {
    const platform::SharedJobTiming timed(timing);
    auto probe = media::probe_metadata_cancellable(engine, path, probe_stop);
    const std::lock_guard lock(state->mutex);
    state->probe = std::move(probe);
    state->changed.notify_all();
  });
  // The metadata step reads a photo's pair evidence next: run it beside the
  // probe, so that it is answered from memory then.
  std::optional<std::thread> evidence;
  if (engine.reuse_probes && may_carry_pair_evidence(path)) {
    evidence.emplace([&engine, path, probe_stop] { media::prefetch_pair_evidence(engine, path, probe_stop); });
  }
  const auto relay = interrupt.subscribe([probe_stop] { probe_stop.cancel(); });

  std::expected<HashedAndProbed, LibraryError> outcome = std::unexpected(job_error(kJobCanceled));
  {
    std::unique_lock lock(state->mutex);
    for (;;) {
      if (state->hash && !*state->hash) {
        outcome = std::unexpected(LibraryError::from_io(state->hash->error()));
        break;
      }
      if (state->probe && !*state->probe) {
        const auto& error = state->probe->error();
        outcome = std::unexpected(std::holds_alternative<media::Cancelled>(error.kind) ? job_error(kJobCanceled)
                                                                                       : job_error(error.message()));
        break;
      }
      if (state->hash && state->probe) {
        outcome = HashedAndProbed{std::move(**state->hash), std::move(**state->probe)};
        break;
      }
      if (!state->hash) {
        if (std::chrono::steady_clock::now() >= deadline) {
          outcome = std::unexpected(job_error(std::string(kDiscoveryTaskFailed) + "hash read timed out after " +
                                              std::to_string(limit.count()) + " seconds: " + path.string()));
          break;
        }
        state->changed.wait_until(lock, deadline);
      } else {
        state->changed.wait(lock);
      }
    }
  }
  interrupt.unsubscribe(relay);
  if (evidence) {
    if (outcome) {
      // The job waits for the evidence as it would for the tool run.
      const platform::PhaseScope timed(platform::JobPhase::tool);
      evidence->join();
    } else {
      probe_stop.cancel();
      evidence->join();
    }
  }
  probe_stop.cancel();
  prober.join();
  return outcome;
}

// The staging step's failure as the library layer's error.
LibraryError staging_error(const media::StagingError& error, const std::string& source) {
  if (error.message == std::string(kChangedPrefix) + source) return LibraryError::make(Kind::CandidateChanged, source);
  if (error.message == "thumbnail cache root is unavailable") return LibraryError::make(Kind::CacheRootUnavailable);
  return LibraryError::make(Kind::Io, error.message);
}

}  // namespace

std::expected<std::string, LibraryError> run_hash_asset_job(const HandlerContext& context, const db::Job& job,
                                                            const platform::CancellationToken& interrupt,
                                                            const HashJobSettings& settings) {
  const auto& pool = context.pool;
  if (job.kind != db::JobKind::HashAsset || job.state != db::JobState::Running) {
    return std::unexpected(job_error(kExpectedRunningJob));
  }
  auto payload = json::read_text<HashAssetPayload>(job.payload.text);
  if (!payload) return std::unexpected(LibraryError::make(Kind::Json, payload.error().text()));
  if (auto ok = check_job_interruption(pool, job); !ok) return std::unexpected(ok.error());

  // A file on a network share is read from a local copy; it stays there for
  // the maintenance pass to prune.
  auto cache_root = context.library.thumbnail_cache_root();
  const media::StagingOptions staging{cache_root ? *cache_root : fs::path(), settings.is_network};
  auto processing =
      media::stage_processing_source(payload->path, std::nullopt, staging, media::StagingKind::image, false);
  if (!processing) return std::unexpected(staging_error(processing.error(), payload->path));

  auto read = hash_and_probe(context.media, *processing, interrupt, settings.hash_read_limit);
  if (!read) return std::unexpected(read.error());
  if (read->file.size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::unexpected(LibraryError::make(Kind::MetadataOutOfRange, payload->path));
  }
  // Only the length is compared with the scan's observation; the catalog
  // compares its row with the observation when the hash is recorded.
  const auto changed = [&] { return LibraryError::make(Kind::CandidateChanged, payload->path); };
  if (static_cast<std::int64_t>(read->file.size) != payload->byte_length) return std::unexpected(changed());

  auto marked = mark_library_file_hashed(pool, payload->library_id, payload->relative_path, payload->byte_length,
                                         payload->modified_unix_nanos, read->file.sha256);
  if (!marked) return std::unexpected(catalog_error(marked.error()));
  if (!*marked) return std::unexpected(changed());
  if (auto ok = check_job_interruption(pool, job); !ok) return std::unexpected(ok.error());

  auto probe_value = json::parse(media::media_probe_to_json(read->probe));
  if (!probe_value) return std::unexpected(LibraryError::make(Kind::Json, probe_value.error().text()));
  const ExtractMetadataPayload next{.library_id = payload->library_id,
                                    .scan_id = payload->scan_id,
                                    .path = processing->string(),
                                    .relative_path = payload->relative_path,
                                    .blob_hash = read->file.sha256,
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
  return read->file.sha256;
}

}  // namespace ambrisa::tessit::handlers
