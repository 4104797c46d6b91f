#pragma once

// Read-only reports on a space: the people authority's revision, the
// registered compute workers and the progress of the word-search index.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "ambrisa/db/error.hpp"
#include "ambrisa/db/pool.hpp"
#include "ambrisa/db/value.hpp"
#include "ambrisa/platform/uuid.hpp"

namespace ambrisa::db::catalog {

// 0 when the space has no people authority yet.
std::expected<std::int64_t, DbError> people_authority_revision(const Pool& pool, const platform::Uuid& space_id);

struct ComputeWorkerSummary {
  ambrisa::platform::Uuid worker_id;
  std::string display_name;
  std::string platform;
  std::string architecture;
  std::vector<std::string> capabilities;
  std::vector<ambrisa::platform::Uuid> model_profile_ids;
  bool online = false;
  ambrisa::db::Timestamp registered_at{};
  ambrisa::db::Timestamp last_seen_at{};
  ambrisa::db::Timestamp lease_expires_at{};
};

// The space's compute workers, live leases first, then the most recently seen.
std::expected<std::vector<ComputeWorkerSummary>, DbError> list_compute_workers(const Pool& pool,
                                                                               const platform::Uuid& space_id);

struct SemanticIndexStatus {
  std::int64_t eligible_assets = 0;
  std::int64_t indexed_assets = 0;
  std::int64_t pending_assets = 0;
  std::int64_t active_jobs = 0;
  std::int64_t failed_jobs = 0;
};

// The presentable, untrashed, unarchived pictures with a present file, how
// many of them have an embedding of their current original for the profile,
// and the space's semantic jobs; none when the statement answers no row.
std::expected<std::optional<SemanticIndexStatus>, DbError> semantic_index_status(const Pool& pool,
                                                                                 const platform::Uuid& space_id,
                                                                                 const platform::Uuid& profile_id);

struct VideoMomentAssetStatus {
  std::int64_t sample_count = 0;
  std::int64_t segment_count = 0;
  std::optional<std::string> profile_version;
  std::optional<std::string> job_state;
  std::optional<std::string> last_error;
};

// The moment samples stored for the current original of a video of the space
// (none for another kind or an unknown asset), and the state of its most
// recently updated moment job, whatever became of the samples.
std::expected<VideoMomentAssetStatus, DbError> video_moment_asset_status(const Pool& pool,
                                                                         const platform::Uuid& space_id,
                                                                         const platform::Uuid& asset_id);

// The word a person reads for the status: the job's state while it waits,
// runs, pauses or failed ("attention"), else "ready" with samples and
// "not_started" without.
std::string video_moment_state(const VideoMomentAssetStatus& status);

}  // namespace ambrisa::db::catalog
