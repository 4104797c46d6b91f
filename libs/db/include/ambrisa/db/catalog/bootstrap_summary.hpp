#pragma once

// The start-up summary a desktop asks for before it shows its views: how many
// photos are ready and how the job queue stands.
#include <cstdint>
#include <expected>

#include "ambrisa/db/error.hpp"
#include "ambrisa/db/pool.hpp"
#include "ambrisa/platform/uuid.hpp"

namespace ambrisa::db::catalog {

struct BootstrapSummary {
  // Presented assets outside the trash with at least one source file that is not missing.
  std::int64_t ready_assets = 0;
  std::int64_t active_jobs = 0;  // queued or running
  std::int64_t queued_jobs = 0;
  std::int64_t running_jobs = 0;
  // Failed jobs counted once per payload path, else payload source, else job.
  std::int64_t failed_jobs = 0;
};

std::expected<BootstrapSummary, DbError> fetch_bootstrap_summary(const Pool& pool, const platform::Uuid& space_id);

}  // namespace ambrisa::db::catalog
