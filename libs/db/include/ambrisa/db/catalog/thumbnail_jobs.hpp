#pragma once

// Thumbnail rows and jobs beside the lookup and the job queue's own
// statements: the analysis-escalation flag of a running job, and the artifact
// row of a tier that is made again.
#include <expected>
#include <string>

#include "ambrisa/db/error.hpp"
#include "ambrisa/db/pool.hpp"
#include "ambrisa/platform/uuid.hpp"

namespace ambrisa::db::catalog {

// Whether the job's row asks for escalation now (a flag set while it ran
// counts); false for a job that is gone.
std::expected<bool, DbError> thumbnail_job_escalated(const Pool& pool, const platform::Uuid& job_id);

// Drops the asset's artifact row of that tier.
std::expected<void, DbError> delete_thumbnail_artifact(const Pool& pool, const platform::Uuid& asset_id,
                                                       const std::string& tier);

}  // namespace ambrisa::db::catalog
