#pragma once

#include "ambrisa/db/jobs.hpp"
#include "ambrisa/db/pool.hpp"
#include "ambrisa/tessit/lanes.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ambrisa::tessit {

// Runs one claimed job. On success the executor has completed the job itself
// under its lease; a failure is the text the lane records for the attempt.
using JobExecutor = std::function<std::expected<void, std::string>(const db::Job& job, const LaneSet& lanes)>;

// The lease a lane batch takes on each job, and how many jobs one batch claims.
inline constexpr std::int64_t kLaneLeaseSeconds = 600;
inline constexpr int kLaneBatchClaims = 16;

// The scan a job's payload names ("scanId" and "libraryId" as UUID text).
struct ScanReference {
  platform::Uuid scan_id;
  platform::Uuid library_id;
};
std::optional<ScanReference> parse_scan_reference(const db::Json& payload);

// One lane batch over the catalog: a fresh lease owner, up to 16 claims, each
// executed; failures settled as canceled (left alone), paused, requeued with
// back-off or failed, with the effects on library scans and scan items.
std::expected<LaneSummary, WorkerJobError> run_lane_batch(const db::Pool& pool, const LaneSet& lanes,
                                                          const JobExecutor& execute, std::stop_token stop = {});

// A LaneRunner for LaneSet::run_lane over the catalog.
LaneRunner catalog_lane(db::Pool pool, JobExecutor execute);

// The kind's name as the lease-lost message spells it ("ImportScan", ...).
std::string_view job_kind_variant_name(db::JobKind kind);

// Library scans and scan items touched by a failing job.
std::expected<bool, db::DbError> mark_library_scan_canceled(db::Connection& conn, const ScanReference& scan);
std::expected<bool, db::DbError> mark_library_scan_failed(db::Connection& conn, const db::Job& job,
                                                          const ScanReference& scan);
std::expected<bool, db::DbError> mark_scan_item_failed(db::Connection& conn, const platform::Uuid& scan_id,
                                                       std::string_view relative_path, std::string_view error);

// The first `limit` Unicode scalar values of a UTF-8 text.
std::string cut_to_characters(std::string_view text, std::size_t limit);

}  // namespace ambrisa::tessit
