/*
 * Runs the job that finds media files belonging together and records each pair with its evidence.
 * Files are discovered under the root, narrowed to candidates, then probed and hashed one by one;
 * the collected entries go to the pair selection, whose results are recorded and, where the rules
 * allow, grouped. Pairs not seen in this run are retired only if each candidate could be read.
 * Cancel and pause requests are polled between steps and leave the job as errors, and finishing
 * the job comes last.
 */
#include "ambrisa/tessit/handlers/observe_media_pairs.hpp"

#include <filesystem>
#include <variant>

#include "ambrisa/db/catalog/observations.hpp"
#include "ambrisa/json/format.hpp"
#include "ambrisa/media/evidence_probes.hpp"
#include "ambrisa/platform/sha256.hpp"
#include "ambrisa/tessit/discovery.hpp"
#include "ambrisa/tessit/handlers/catalog_writes.hpp"
#include "ambrisa/tessit/handlers/job_steps.hpp"
#include "ambrisa/tessit/handlers/media_groups.hpp"
#include "ambrisa/tessit/handlers/pair_selection.hpp"
#include "ambrisa/tessit/handlers/payloads.hpp"

namespace ambrisa::tessit::handlers {

namespace {

namespace fs = std::filesystem;
using Kind = LibraryError::Kind;

// Passed along with each progress report. One file's probing and hashing both run between two
// reports.
constexpr std::int64_t kProgressLeaseSeconds = 120;

// A false result from the database becomes kLeaseLost, so the caller stops working on a job it no
// longer holds.
std::expected<void, LibraryError> report(const db::Pool& pool, const db::Job& job, std::int64_t completed,
                                         std::int64_t total, std::string detail) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(catalog_error(conn.error()));
  auto reported = db::report_job_progress(**conn, job, completed, total, std::move(detail), kProgressLeaseSeconds);
  if (!reported) return std::unexpected(catalog_error(reported.error()));
  if (!*reported) return std::unexpected(job_error(kLeaseLost));
  return {};
}

// Looks at the job's row first and the in-process signal second, so a pause recorded in the row is
// reported as a pause even when the signal is set.
std::expected<void, LibraryError> canceled_check(const db::Pool& pool, const db::Job& job,
                                                 const platform::CancellationToken& signal) {
  if (auto ok = check_job_interruption(pool, job); !ok) return ok;
  if (signal.is_cancelled()) return std::unexpected(job_error(kJobCanceled));
  return {};
}

// A file's blob hash, recorded against the scan's observation of it; none
// when the file cannot be read or changed since the scan.
std::expected<std::optional<std::string>, LibraryError> hash_candidate(const db::Pool& pool,
                                                                      const platform::Uuid& library_id,
                                                                      const fs::path& path,
                                                                      const std::string& relative_path) {
  auto digest = platform::sha256_file(path);
  if (!digest) return std::optional<std::string>{};
  std::error_code ec;
  // Read after the hashing, so a write during the read that moves the modification time shows in
  // the value passed on below. The length comes from the digest and thus belongs to the same bytes
  // as the hash.
  const auto modified_time = fs::last_write_time(path, ec);
  if (ec) return std::optional<std::string>{};
  auto length = checked_byte_length(digest->size, path);
  auto modified = file_modified_unix_nanos(modified_time, path);
  // A size or time that cannot be represented counts as an unreadable file, not as a failure of
  // the job.
  if (!length || !modified) return std::optional<std::string>{};
  auto marked = mark_library_file_hashed(pool, library_id, relative_path, *length, *modified, digest->sha256);
  if (!marked) return std::unexpected(catalog_error(marked.error()));
  if (!*marked) return std::optional<std::string>{};
  return std::optional<std::string>(digest->sha256);
}

}  // namespace

// Success means the job was finished here; every early return leaves it unfinished, with the
// reason in the error. Observations recorded before such a return are not undone by this function.
std::expected<void, LibraryError> run_observe_media_pairs_job(const HandlerContext& context, const db::Job& job,
                                                              const platform::CancellationToken& signal) {
  const auto& pool = context.pool;
  if (job.kind != db::JobKind::ObserveMediaPairs || job.state != db::JobState::Running) {
    return std::unexpected(job_error(kExpectedRunningJob));
  }
  auto payload = json::read_text<ObserveMediaPairsPayload>(job.payload.text);
  if (!payload) return std::unexpected(LibraryError::make(Kind::Json, payload.error().text()));
  if (payload->scan_id) {
    auto state = db::catalog::library_scan_state(pool, *payload->scan_id, payload->library_id);
    if (!state) return std::unexpected(catalog_error(state.error()));
    // A scan with no state is refused as well, since an empty optional differs from "succeeded".
    // Without a scan id this check is skipped.
    if (*state != std::optional<std::string>("succeeded")) return std::unexpected(job_error(kScanAlreadyFinalized));
  }
  const fs::path root(payload->root_path);
  // This flag stays false, so discovery is not stopped through it; requests are picked up by the
  // checks that follow.
  const std::atomic<bool> never{false};
  auto discovered = discover_local_files(root, never);
  if (!discovered) return std::unexpected(job_error(discovered.error().message()));
  const auto candidates = select_pair_candidate_files(*discovered);
  const auto total = static_cast<std::int64_t>(candidates.size());
  if (auto ok = report(pool, job, 0, total, "Selecting pair evidence"); !ok) return ok;

  // Turns false as soon as one candidate cannot be probed or hashed. The job goes on with the
  // other files, but the retirement step is then skipped.
  bool complete = true;
  std::vector<PairSelectionEntry> observed;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const auto index = static_cast<std::int64_t>(i);
    if (auto ok = check_job_interruption(pool, job); !ok) return ok;
    auto relative = relative_library_path(candidates[i].path, root);
    if (!relative) return std::unexpected(relative.error());
    // Progress counts files already passed: with 3 candidates the second is announced as 1 of 3
    // and reported as 2 of 3 once read. A skipped file makes no second report, so the next file's
    // announcement catches up.
    if (auto ok = report(pool, job, index, total, "Reading pair evidence for " + *relative); !ok) return ok;
    auto evidence = media::probe_pair_evidence_cancellable(context.media, candidates[i].path, signal);
    if (!evidence) {
      // Any probe error while the signal is set counts as cancellation, so a probe cut short is
      // not mistaken for an unreadable file.
      if (std::holds_alternative<media::Cancelled>(evidence.error().kind) || signal.is_cancelled()) {
        return std::unexpected(job_error(kJobCanceled));
      }
      complete = false;
      continue;
    }
    // The metadata probe inside the evidence probe gave the MIME type; stills
    // carry it whether or not they name a RAW file, so that both RAW+JPEG
    // methods can pair them.
    std::optional<std::string> mime;
    if (evidence->kind == media::MediaKind::Image) mime = evidence->mime_type;
    auto hashed = hash_candidate(pool, payload->library_id, candidates[i].path, *relative);
    if (!hashed) return std::unexpected(hashed.error());
    if (!*hashed) {
      complete = false;
      continue;
    }
    // The MIME type was copied out earlier, so the evidence can be moved here; the relative path
    // is copied because the report below still needs it.
    observed.push_back(PairSelectionEntry{*relative, **hashed, std::move(mime), std::move(*evidence)});
    if (auto ok = report(pool, job, index + 1, total, "Read pair evidence for " + *relative); !ok) return ok;
  }
  if (auto ok = check_job_interruption(pool, job); !ok) return ok;

  // The worker's switch, or the flag the scan that queued the job carried.
  const bool raw_jpeg = context.group_raw_jpeg_pairs->load() || payload->group_raw_jpeg_pairs;
  std::vector<db::catalog::PairKey> seen;
  // Pairs refer to files by index into observed, so that vector must keep its order and size
  // during this loop.
  for (const auto& pair : select_media_pair_candidates(observed, raw_jpeg)) {
    if (auto ok = check_job_interruption(pool, job); !ok) return ok;
    const auto& primary = observed[pair.primary];
    const auto& companion = observed[pair.companion];
    const db::catalog::MediaPairObservationInput input{
        .library_id = payload->library_id,
        .primary_relative_path = primary.relative_path,
        .companion_relative_path = companion.relative_path,
        .pair_kind = pair.pair_kind,
        .primary_blob_hash = primary.blob_hash,
        .companion_blob_hash = companion.blob_hash,
        .parser_version = std::string(kPairParserVersion),
        .evidence_digest = json::canonical_sha256(pair.evidence),
        .evidence = pair.evidence,
        .observation_state = "candidate"};
    if (auto recorded = db::catalog::record_media_pair_observation(pool, input); !recorded) {
      return std::unexpected(catalog_error(recorded.error()));
    }
    // Must follow the recording, since grouping reads the observations back from the database by
    // path. Primaries with several pairs pass through here once per pair.
    if (auto grouped = auto_group_media_pairs(pool, primary.relative_path, job.space_id, payload->library_id);
        !grouped) {
      return std::unexpected(catalog_error(grouped.error()));
    }
    seen.push_back(db::catalog::PairKey{primary.relative_path, companion.relative_path, pair.pair_kind});
  }
  if (auto ok = canceled_check(pool, job, signal); !ok) return ok;
  // After a partial run, a pair may be absent merely because one of its files could not be read,
  // and retiring it would drop a valid observation.
  if (complete) {
    if (auto retired = db::catalog::retire_unseen_media_pair_observations(pool, payload->library_id, seen); !retired) {
      return std::unexpected(catalog_error(retired.error()));
    }
  }
  if (auto ok = canceled_check(pool, job, signal); !ok) return ok;
  auto finished = finish_job(pool, job, std::nullopt);
  if (!finished) return std::unexpected(catalog_error(finished.error()));
  // False means the job could not be finished under this lease; the signal decides whether that is
  // reported as a cancellation or a lost lease.
  if (!*finished) return std::unexpected(job_error(signal.is_cancelled() ? kJobCanceled : kLeaseLost));
  return {};
}

}  // namespace ambrisa::tessit::handlers
