#pragma once

// The job commands' reads and writes of the queue: the job list with its
// stale-failure rule, the tidying of scans whose library is gone, the
// cancellation of one job together with the scan work it stood for, and the
// stop and clearing of one source's scans.
#include <cstdint>
#include <expected>
#include <vector>

#include "ambrisa/db/error.hpp"
#include "ambrisa/db/jobs.hpp"
#include "ambrisa/db/pool.hpp"
#include "ambrisa/platform/uuid.hpp"

namespace ambrisa::db::catalog {

// The rule by which a failed job still matters, on the jobs row aliased
// `job`: a failed file job while its file is not missing, a failed thumbnail
// job while its asset has a source that is not missing, any other failure.
extern const char* const kLiveFailedJobCondition;

// The space's queued, running, paused and failed jobs less the stale
// failures: running first, then queued, then the rest, each newest first.
std::expected<std::vector<JobSummary>, DbError> list_job_progress(const Pool& pool, const platform::Uuid& space_id,
                                                                  std::int64_t limit = 240);

// Every running scan whose library is no managed library of the space becomes
// canceled; the count.
std::expected<std::uint64_t, DbError> cancel_orphaned_running_scans(const Pool& pool, const platform::Uuid& space_id);

// Cancels one queued, running or paused job of the space and, in the same
// transaction, ends the scan it ran (import_scan) or releases the pending scan
// item it stood for (hash_asset, extract_metadata, observe_sidecar). False
// when no such job was cancellable.
std::expected<bool, DbError> cancel_job_and_scan_work(const Pool& pool, const platform::Uuid& space_id,
                                                      const platform::Uuid& job_id);

// Cancels the source's unfinished jobs and ends its running scans; the number
// of jobs canceled.
std::expected<std::uint64_t, DbError> stop_library_scan(const Pool& pool, const platform::Uuid& space_id,
                                                        const platform::Uuid& library_id);

// stop_library_scan, then forgets the source's scans and file rows; the
// number of file rows deleted (0 for a source of another space).
std::expected<std::uint64_t, DbError> clear_source_index(const Pool& pool, const platform::Uuid& space_id,
                                                         const platform::Uuid& source_id);

}  // namespace ambrisa::db::catalog
