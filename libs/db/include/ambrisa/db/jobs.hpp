#pragma once

// The job queue: the table `jobs` is the one channel between producers of work
// and the workers. Every transition is one guarded statement on the job's row;
// a guard that matches no row is not an error (the job was paused, canceled,
// finished or taken over) and comes back as false / nothing.
// Functions take a Connection (a pooled connection or an open transaction).

#include "ambrisa/db/connection.hpp"
#include "ambrisa/db/error.hpp"
#include "ambrisa/db/value.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ambrisa::db {

enum class JobKind {
  ImportScan,
  HashAsset,
  ExtractMetadata,
  GenerateThumbnail,
  AnalyzeCurationAsset,
  ObserveSidecar,
  ObserveMediaPairs,
  AnalyzeSemanticAsset,
  AnalyzeVideoMomentAsset,
  AnalyzePetAsset,
  AnalyzeOcrAsset,
};

enum class JobState { Queued, Running, Paused, Succeeded, Failed, Canceled };

// The stored texts ("import_scan", "queued"...).
std::string_view job_kind_text(JobKind kind);
std::string_view job_state_text(JobState state);
// Unknown texts fail with "database returned an invalid job kind: {}" / "... job state: {}".
std::expected<JobKind, DbError> parse_job_kind(std::string_view text);
std::expected<JobState, DbError> parse_job_state(std::string_view text);

// One claimed job, as the claim statements return it.
struct Job {
  Uuid job_id;
  Uuid space_id;
  JobKind kind = JobKind::ImportScan;
  JobState state = JobState::Queued;
  std::string deduplication_key;
  Json payload;
  std::int32_t attempt_count = 0;
  std::optional<Uuid> lease_owner;
  std::int64_t progress_completed = 0;
  std::optional<std::int64_t> progress_total;
  std::optional<std::string> progress_detail;
  std::optional<std::string> last_error;
  bool pause_requested = false;
};

// Reads a Job from a row holding the Job's columns by name.
std::expected<Job, DbError> read_job_row(const Row& row);

// One row of a job list; kind and state are kept as stored, unchecked.
struct JobSummary {
  Uuid job_id;
  std::string kind;
  std::string state;
  std::int64_t progress_completed = 0;
  std::optional<std::int64_t> progress_total;
  std::optional<std::string> progress_detail;
  std::optional<std::string> last_error;
  std::int32_t attempt_count = 0;
  Timestamp created_at;
  Timestamp updated_at;
  bool pause_requested = false;
};

// The rows of a job list in order; the first unreadable row fails the whole list.
std::expected<std::vector<JobSummary>, DbError> read_job_summary_row(const QueryResult& rows);

// The worker's rule for a failed attempt: at most `max_attempts` claims; the
// wait before the next one by the claimed attempt_count (1 or less, 2, 3 or more).
struct JobRetryPolicy {
  std::int32_t max_attempts = 3;
  std::int64_t first_delay_seconds = 5;
  std::int64_t second_delay_seconds = 30;
  std::int64_t later_delay_seconds = 300;

  std::int64_t delay_seconds(std::int32_t attempt_count) const;
};

// ---- claims ----

struct ClaimOptions {
  Uuid lease_owner;
  std::int64_t lease_seconds = 600;
  std::optional<Uuid> space_id;            // any space when absent
  std::int64_t backfill_promotion_seconds = 30;
  std::int64_t live_promotion_seconds = 300;
  bool allow_curation = false;             // analyze_curation_asset
  bool allow_semantic = false;             // analyze_semantic_asset and analyze_video_moment_asset
  bool allow_pet = false;                  // analyze_pet_asset
  bool allow_ocr = false;                  // analyze_ocr_asset
  // true: only the catalog kinds (import_scan, hash_asset, extract_metadata,
  // generate_thumbnail, observe_sidecar, observe_media_pairs); false: only the others.
  std::optional<bool> catalog_lane;
};

// Claims the next job for a local worker, or nothing. Fails with
// InvalidLeaseDuration for a lease below 1 s or a negative age, before any statement.
std::expected<std::optional<Job>, DbError> claim_next_job(Connection& conn, const ClaimOptions& options);

// Claims the next job of one kind (analyze_semantic_asset, analyze_pet_asset or
// analyze_curation_asset) for a registered compute worker with a live lease and
// the kind's capabilities. The lease is 120 s when absent and must be 15 to 300 s
// (InvalidComputeWorker otherwise, as for another kind).
std::expected<std::optional<Job>, DbError> claim_remote_job(Connection& conn, const Uuid& space_id,
                                                            const Uuid& worker_id, JobKind kind,
                                                            std::optional<std::int64_t> lease_seconds = std::nullopt);

// ---- the worker's writes (guarded by running and the lease owner) ----

// Writes the progress columns; true when the job is still this worker's.
std::expected<bool, DbError> update_job_progress(Connection& conn, const Job& job, std::int64_t completed,
                                                 std::optional<std::int64_t> total, std::optional<std::string> detail);
// The same, and renews the lease to now() plus `lease_seconds`.
std::expected<bool, DbError> report_job_progress(Connection& conn, const Job& job, std::int64_t completed,
                                                 std::optional<std::int64_t> total, std::optional<std::string> detail,
                                                 std::int64_t lease_seconds);
// Completes the job: succeeded, or paused when a pause was requested.
std::expected<bool, DbError> finish_job(Connection& conn, const Job& job);
// The statement finish_job runs ($1 the job, $2 its lease owner), ending
// with its WHERE clause: for a statement that finishes the job together with
// rows of its own.
std::string finish_job_sql();
// Records a failed attempt: queued again after the policy's delay, or failed
// at the maximum. Returns the new state, or nothing when the guard refused.
std::expected<std::optional<JobState>, DbError> fail_job(Connection& conn, const Job& job, std::string_view error,
                                                         const JobRetryPolicy& policy = {});
// Turns a running job with a pause request into paused.
std::expected<bool, DbError> pause_job_on_request(Connection& conn, const Job& job);
// Inside a handler's result transaction: locks the job's row while it is still
// running for `lease_owner` without a pause request; false means write nothing.
std::expected<bool, DbError> lock_running_job(Connection& conn, const Uuid& job_id, const Uuid& lease_owner);

// Every running job of the space whose lease expired becomes queued; the count.
std::expected<std::uint64_t, DbError> recover_expired_leases(Connection& conn, const Uuid& space_id);

// ---- remote results (the server) ----

// Locks the job for a remote result: the job, space and kind match, running,
// leased to `worker_id` with an unexpired lease and no pause request. Run it
// in the transaction that stores the result; false refuses the result.
std::expected<bool, DbError> lock_remote_job_for_result(Connection& conn, const Uuid& space_id, const Uuid& job_id,
                                                        JobKind kind, const Uuid& worker_id);
// Completes a remotely run job as succeeded ("Complete" for semantic results,
// "Result accepted" for pet and curation results); progress set to the known total or 1.
std::expected<bool, DbError> complete_remote_job(Connection& conn, const Uuid& job_id, const Uuid& worker_id,
                                                 std::string_view detail);

// ---- commands ----

// Pause: a queued job becomes paused, a running one gets pause_requested.
// Resume: a paused job becomes queued, available now. True when a row changed.
std::expected<bool, DbError> set_job_paused(Connection& conn, const Uuid& job_id, bool paused);
// The same, for a job of the space only: a job of another space is not found.
std::expected<bool, DbError> set_job_paused(Connection& conn, const Uuid& space_id, const Uuid& job_id, bool paused);

struct CanceledJob {
  JobKind kind;
  Json payload;
};
// Cancels one queued, running or paused job; its kind and payload, or nothing.
std::expected<std::optional<CanceledJob>, DbError> cancel_job(Connection& conn, const Uuid& job_id);
// The same, for a job of the space only.
std::expected<std::optional<CanceledJob>, DbError> cancel_job(Connection& conn, const Uuid& space_id,
                                                              const Uuid& job_id);
// Cancels every queued, running or paused job of the space; the count.
std::expected<std::uint64_t, DbError> cancel_queued_jobs(Connection& conn, const Uuid& space_id);
// Cancels the queued, running or paused jobs whose payload names the source
// ("libraryId"); with `include_failed` also its failed jobs (a removed source).
std::expected<std::uint64_t, DbError> cancel_source_jobs(Connection& conn, const Uuid& space_id, const Uuid& source_id,
                                                         bool include_failed = false);
// Cancels import scans (queued, running, paused or failed) whose source is no
// managed library of the space.
std::expected<std::uint64_t, DbError> cancel_orphaned_scans(Connection& conn, const Uuid& space_id);

// Thumbnail requests: mark the queued job of the key interactive and available
// now; mark the queued or running thumbnail job of the key for analysis escalation.
std::expected<std::uint64_t, DbError> promote_job_interactive(Connection& conn, const Uuid& space_id, JobKind kind,
                                                              std::string_view deduplication_key);
std::expected<std::uint64_t, DbError> escalate_thumbnail_analysis(Connection& conn, const Uuid& space_id,
                                                                  std::string_view deduplication_key);

// ---- reads ----

std::expected<std::optional<JobState>, DbError> fetch_job_state(Connection& conn, const Uuid& job_id);
// pause_requested of a running job; nothing when the job is not running.
std::expected<std::optional<bool>, DbError> job_pause_requested(Connection& conn, const Uuid& job_id);

}  // namespace ambrisa::db
