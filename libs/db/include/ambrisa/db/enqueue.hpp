#pragma once

// Putting work into the job queue with de-duplication. Both entries make sure
// the space exists first, on the connection they enqueue on (ensure_space_on:
// the whole ensure_space once per space and connection, a lock-free check
// after that).

#include "ambrisa/db/error.hpp"
#include "ambrisa/db/jobs.hpp"
#include "ambrisa/db/pool.hpp"
#include "ambrisa/db/value.hpp"

#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace ambrisa::db {

enum class EnqueueOutcome {
  Inserted = 0,        // a new queued row; its id
  Existing = 1,        // the active job of the key, or a succeeded job with matching revisions
  ExistingFailed = 2,  // the newest stopped job of the key matches and is failed; nothing inserted
  ExistingStopped = 3, // the same, but paused or canceled
};

// Makes sure one active job exists for (space, kind, key) and returns the id of
// the job that stands for the request. generate_thumbnail,
// analyze_curation_asset, analyze_semantic_asset, analyze_video_moment_asset
// and analyze_ocr_asset go through enqueue_job_with_policy (requeue off), so
// for them the id may be a succeeded, failed, paused or canceled job's.
std::expected<Uuid, DbError> enqueue_job(const Pool& pool, const Uuid& space_id, JobKind kind,
                                         const std::string& deduplication_key, const Json& payload);

// Reuses an active job, a succeeded job with matching revisions (unless the
// payload has "forceRegenerate": true) and, unless `allow_requeue`, the newest
// failed/paused/canceled job with matching revisions; else inserts.
std::expected<std::pair<EnqueueOutcome, Uuid>, DbError> enqueue_job_with_policy(const Pool& pool, const Uuid& space_id,
                                                                                JobKind kind,
                                                                                const std::string& deduplication_key,
                                                                                const Json& payload, bool allow_requeue);

// One job of a backfill batch.
struct BackfillJob {
  Uuid job_id;
  std::string deduplication_key;
  Json payload;
};
// Inserts the jobs of one space and kind in one statement under the policy's
// rules in set form; the ids of the rows inserted.
std::expected<std::vector<Uuid>, DbError> enqueue_backfill_jobs(Connection& conn, const Uuid& space_id, JobKind kind,
                                                                const std::vector<BackfillJob>& jobs);

// Inserts queued jobs from a JSON array of objects with "jobId", "kind",
// "deduplicationKey" and "payload"; an element whose active twin exists is
// skipped. The ids of the rows inserted.
std::expected<std::vector<Uuid>, DbError> enqueue_job_batch(Connection& conn, const Uuid& space_id,
                                                            const Json& jobs_array);

}  // namespace ambrisa::db
