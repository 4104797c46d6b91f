/*
 * Runs one lane's batch of jobs: it claims a job, hands it to the executor and settles the outcome
 * in the catalog. A success is only counted, while after a failure the lane reads the job's state
 * and pause flag and then leaves the job canceled, pauses it or records the failure. A failed job
 * therefore ends up in the tally and the lane goes on, whereas a catalog error, a lost lease or an
 * unexpected state ends the batch with an error and no tally.
 */
#include "ambrisa/tessit/job_lane.hpp"
#include "ambrisa/db/catalog/library_scan_steps.hpp"
#include "ambrisa/tessit/job_trace.hpp"

#include <chrono>

#include <nlohmann/json.hpp>

namespace ambrisa::tessit {
namespace {

using db::JobKind;
using db::JobState;

WorkerJobError database_error(const db::DbError& error) { return {WorkerJobError::Kind::Database, error.message()}; }

// Reads a string member of a JSON object payload; nothing when absent or of another type.
std::optional<std::string> string_member(const db::Json& payload, const char* key) {
  // With exceptions turned off, malformed text gives a discarded value, so a bad payload ends as
  // nullopt instead of throwing through the lane.
  auto parsed = nlohmann::json::parse(payload.text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  auto it = parsed.find(key);
  if (it == parsed.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Kinds whose final failure is also written to a scan item, found through the payload's scanId and
// relativePath.
bool is_scan_item_kind(JobKind kind) {
  return kind == JobKind::HashAsset || kind == JobKind::ExtractMetadata || kind == JobKind::ObserveSidecar;
}

using Clock = std::chrono::steady_clock;

// The trace line of one claimed job, written when the lane is done with it
// (run and settled), whichever way the lane leaves it.
class TracedJob {
 public:
  // Starts the run clock, so it has to be built after the claim and before the executor is called.
  TracedJob(const JobTrace* trace, bool catalog, const db::Job& job, std::chrono::nanoseconds claim)
      : trace_(trace), catalog_(catalog), kind_(db::job_kind_text(job.kind)), claim_(claim), started_(Clock::now()) {}
  ~TracedJob() {
    if (trace_) trace_->job(catalog_, kind_, claim_, Clock::now() - started_, timing_.times(), succeeded);
  }
  // Stays false when the lane leaves before the executor has returned a result, as with an
  // exception.
  bool succeeded = false;

 private:
  const JobTrace* trace_;
  bool catalog_;
  std::string_view kind_;
  std::chrono::nanoseconds claim_;
  Clock::time_point started_;
  platform::JobTiming timing_;
};

}  // namespace

// The switch has no default, which lets compilers warn about a new kind without a case; a value
// outside the enumerators falls through to the last return.
std::string_view job_kind_variant_name(JobKind kind) {
  switch (kind) {
    case JobKind::ImportScan: return "ImportScan";
    case JobKind::HashAsset: return "HashAsset";
    case JobKind::ExtractMetadata: return "ExtractMetadata";
    case JobKind::GenerateThumbnail: return "GenerateThumbnail";
    case JobKind::AnalyzeCurationAsset: return "AnalyzeCurationAsset";
    case JobKind::ObserveSidecar: return "ObserveSidecar";
    case JobKind::ObserveMediaPairs: return "ObserveMediaPairs";
    case JobKind::AnalyzeSemanticAsset: return "AnalyzeSemanticAsset";
    case JobKind::AnalyzeVideoMomentAsset: return "AnalyzeVideoMomentAsset";
    case JobKind::AnalyzePetAsset: return "AnalyzePetAsset";
    case JobKind::AnalyzeOcrAsset: return "AnalyzeOcrAsset";
  }
  return "Unknown";
}

// Keeps at most limit UTF-8 characters without splitting one, by cutting at the byte that starts
// the next character. With limit 2, "aéb" is four bytes long and is cut at index 3, giving "aé".
// The limit counts characters, so the result can have more bytes than that.
std::string cut_to_characters(std::string_view text, std::size_t limit) {
  std::size_t characters = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A UTF-8 continuation byte does not start a character.
    if ((static_cast<unsigned char>(text[i]) & 0xc0) != 0x80) {
      if (characters == limit) return std::string(text.substr(0, i));
      ++characters;
    }
  }
  return std::string(text);
}

// Both ids must be there and parse as UUIDs; otherwise the result is empty and the lane leaves the
// scan row alone.
std::optional<ScanReference> parse_scan_reference(const db::Json& payload) {
  auto scan = string_member(payload, "scanId");
  auto library = string_member(payload, "libraryId");
  if (!scan || !library) return std::nullopt;
  auto scan_id = platform::Uuid::parse(*scan);
  auto library_id = platform::Uuid::parse(*library);
  if (!scan_id || !library_id) return std::nullopt;
  return ScanReference{*scan_id, *library_id};
}

std::expected<bool, db::DbError> mark_library_scan_canceled(db::Connection& conn, const ScanReference& scan) {
  return db::catalog::mark_library_scan_canceled(conn, scan.scan_id, scan.library_id);
}

std::expected<bool, db::DbError> mark_library_scan_failed(db::Connection& conn, const db::Job& job,
                                                          const ScanReference& scan) {
  return db::catalog::mark_library_scan_failed_under_lease(conn, job.job_id, job.lease_owner, scan.scan_id,
                                                           scan.library_id);
}

std::expected<bool, db::DbError> mark_scan_item_failed(db::Connection& conn, const platform::Uuid& scan_id,
                                                       std::string_view relative_path, std::string_view error) {
  return db::catalog::mark_pending_scan_item_failed(conn, scan_id, relative_path, cut_to_characters(error, 4096));
}

// Ends with the tally when the claims are used up, the queue is empty or a stop is requested. The
// stop is looked at only between jobs, so a job once claimed is still run and settled.
std::expected<LaneSummary, WorkerJobError> run_lane_batch(const db::Pool& pool, const LaneSet& lanes,
                                                          const JobExecutor& execute, std::stop_token stop) {
  db::ClaimOptions claim;
  // One new owner id per batch, so lanes running side by side claim under different owners.
  claim.lease_owner = platform::Uuid::random_v4();
  claim.lease_seconds = kLaneLeaseSeconds;
  claim.space_id = lanes.space_id;
  // Each analysis group may be claimed only while its runtime is present, since the executor would
  // have no model to run it with.
  claim.allow_curation = lanes.runtimes.curation != nullptr;
  claim.allow_semantic = lanes.runtimes.semantic != nullptr;
  claim.allow_pet = lanes.runtimes.pet != nullptr;
  // Lanes never ask for OCR jobs; the local worker has a separate hook, run_ocr_jobs, for them.
  claim.allow_ocr = false;
  claim.catalog_lane = lanes.catalog_class;

  const JobTrace* trace = JobTrace::active();
  LaneSummary tally;
  for (int claims = 0; claims < kLaneBatchClaims && !stop.stop_requested(); ++claims) {
    std::optional<db::Job> claimed;
    const auto claim_started = Clock::now();
    {
      // The connection goes back before the job runs: the executor takes its own.
      auto conn = pool.acquire();
      if (!conn) return std::unexpected(database_error(conn.error()));
      auto next = db::claim_next_job(**conn, claim);
      if (!next) return std::unexpected(database_error(next.error()));
      claimed = std::move(*next);
    }
    const auto claim_time = Clock::now() - claim_started;
    if (!claimed) {
      if (trace) trace->empty_claim(lanes.catalog_class, claim_time);
      break;
    }
    const db::Job& job = *claimed;

    TracedJob traced(trace, lanes.catalog_class, job, claim_time);
    auto ran = execute(job, lanes);
    traced.succeeded = ran.has_value();
    // The lane itself writes nothing to the catalog after a success. Curation and pet jobs are
    // also counted apart, because their projections are refreshed after a sweep that completed
    // some.
    if (ran) {
      ++tally.completed;
      if (job.kind == JobKind::AnalyzeCurationAsset) ++tally.completed_curation;
      if (job.kind == JobKind::AnalyzePetAsset) ++tally.completed_pet;
      continue;
    }
    const std::string& failure = ran.error();

    auto settle = pool.acquire();
    if (!settle) return std::unexpected(database_error(settle.error()));
    db::Connection& c = **settle;
    // Asked of the catalog again, because the job may have been canceled or told to pause while
    // the executor ran, and the claimed copy would not show it.
    auto state = db::fetch_job_state(c, job.job_id);
    if (!state) return std::unexpected(database_error(state.error()));
    const bool canceled = *state == JobState::Canceled;
    auto pause_flag = db::job_pause_requested(c, job.job_id);
    if (!pause_flag) return std::unexpected(database_error(pause_flag.error()));
    const bool pause = pause_flag->value_or(false);

    // Cancellation wins over a pause, and a scan that is to be paused keeps its row as it is. This
    // step comes before fail_job because the scan's failure is marked under the job's lease.
    if (job.kind == JobKind::ImportScan) {
      if (auto scan = parse_scan_reference(job.payload)) {
        // These two only tidy the scan row; their outcome does not change the job's.
        if (canceled) {
          static_cast<void>(mark_library_scan_canceled(c, *scan));
        } else if (!pause && job.lease_owner) {
          static_cast<void>(mark_library_scan_failed(c, job, *scan));
        }
      }
    }
    if (canceled) continue;
    if (pause) {
      if (job.lease_owner) {
        if (auto paused = db::pause_job_on_request(c, job); !paused) {
          return std::unexpected(database_error(paused.error()));
        }
      }
      continue;
    }
    // An error here is a database failure, and an empty value means the lease was lost. Otherwise
    // the value is the new state: Queued for another attempt, or Failed for good.
    auto recorded = db::fail_job(c, job, cut_to_characters(failure, 4096));
    if (!recorded) return std::unexpected(database_error(recorded.error()));
    if (!*recorded) {
      // The executor's error is carried along, since fail_job did not record it and it would
      // otherwise be lost.
      return std::unexpected(WorkerJobError{
          WorkerJobError::Kind::LeaseLost, job.job_id.to_string() + " (" + std::string(job_kind_variant_name(job.kind)) +
                                               "); original dispatch error: " + failure});
    }
    if (**recorded == JobState::Queued) {
      ++tally.requeued;
    } else if (**recorded == JobState::Failed) {
      // Only a final failure reaches the scan item; a requeued job leaves it untouched for the
      // next attempt. A payload without usable ids skips the marking, and the job still counts as
      // failed.
      if (is_scan_item_kind(job.kind)) {
        auto scan_id = string_member(job.payload, "scanId");
        auto relative_path = string_member(job.payload, "relativePath");
        if (scan_id && relative_path) {
          if (auto id = platform::Uuid::parse(*scan_id)) {
            if (auto marked = mark_scan_item_failed(c, *id, *relative_path, failure); !marked) {
              return std::unexpected(database_error(marked.error()));
            }
          }
        }
      }
      ++tally.failed;
    } else {
      return std::unexpected(WorkerJobError{WorkerJobError::Kind::UnexpectedState, {}});
    }
  }
  return tally;
}

// The runner owns its pool handle and executor, so it can outlive this call. All lanes of a sweep
// call the same runner at once, so the executor must bear concurrent calls.
LaneRunner catalog_lane(db::Pool pool, JobExecutor execute) {
  return [pool = std::move(pool), execute = std::move(execute)](const LaneSet& lanes, std::stop_token stop) {
    return run_lane_batch(pool, lanes, execute, stop);
  };
}

}  // namespace ambrisa::tessit
