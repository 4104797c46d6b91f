/*
 * Copies a catalog job row into its answer record and derives the heartbeat interval from a lease.
 */
#include "http/server_records.hpp"

#include <algorithm>

namespace corbrin {

Job job_record(const ambrisa::db::Job& row) {
  Job job;
  job.job_id = row.job_id;
  job.space_id = row.space_id;
  job.kind = row.kind;
  job.state = row.state;
  job.deduplication_key = row.deduplication_key;
  // Parsing without exceptions marks bad text as discarded; the next line turns that into JSON
  // null, so one bad payload does not fail the whole record.
  job.payload = nlohmann::json::parse(row.payload.text, nullptr, false);
  if (job.payload.is_discarded()) job.payload = nullptr;
  job.attempt_count = row.attempt_count;
  job.lease_owner = row.lease_owner;
  job.progress_completed = row.progress_completed;
  job.progress_total = row.progress_total;
  job.progress_detail = row.progress_detail;
  job.last_error = row.last_error;
  job.pause_requested = row.pause_requested;
  return job;
}

std::uint16_t heartbeat_seconds_for(std::optional<std::uint16_t> lease_seconds) {
  // Integer division: an unset lease counts as 60 and gives 20, 100 gives 33, and 10 gives 3,
  // which is raised to 5.
  return std::max<std::uint16_t>(5, static_cast<std::uint16_t>(lease_seconds.value_or(60) / 3));
}

}  // namespace corbrin
