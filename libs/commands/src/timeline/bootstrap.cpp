/*
 * Answers the start-up request by fetching the asset and job counts of the context's space and
 * nesting them under "summary" beside the space's id. If no pool is available or the count query
 * fails, the reply is that error and no partial object.
 */
#include "timeline/bootstrap.hpp"

#include "ambrisa/db/catalog/bootstrap_summary.hpp"
#include "common/operation_support.hpp"

namespace ambrisa::commands {

CommandResult get_bootstrap_command(const CommandCall& call) {
  COMMAND_TRY(pool, command_pool(call.context));
  auto counts = bootstrap_counts(**pool, call.context.space);
  if (!counts) return std::unexpected(catalog_failure(counts.error()));
  return nlohmann::json{{"spaceId", call.context.space.to_string()},
                        {"summary",
                         {{"readyAssets", counts->ready_assets},
                          {"activeJobs", counts->active_jobs},
                          {"queuedJobs", counts->queued_jobs},
                          {"runningJobs", counts->running_jobs},
                          {"failedJobs", counts->failed_jobs}}}};
}

}  // namespace ambrisa::commands
