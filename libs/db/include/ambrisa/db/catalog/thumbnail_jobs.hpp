#pragma once

// Thumbnail rows and jobs beside the lookup and the job queue's own
// statements: the analysis-escalation flag of a running job, and the artifact
// row of a tier that is made again.
#include <cstdint>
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

// The analysis-escalation budget's two counts of a space: grid thumbnails of
// its presented, untrashed pictures made from their current original, and
// escalated preview thumbnails of its assets' current originals.
std::expected<std::int64_t, DbError> count_grid_thumbnailed_images(const Pool& pool, const platform::Uuid& space_id);
std::expected<std::int64_t, DbError> count_escalated_previews(const Pool& pool, const platform::Uuid& space_id);

}  // namespace ambrisa::db::catalog
