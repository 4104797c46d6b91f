// The start-up summary a remote desktop asks for first, and the two fixed
// replies of the server: its analysis settings and how videos are played.
// None of them reads its input.
#include "ambrisa/db/catalog/bootstrap_summary.hpp"
#include "catalog/catalog_operations.hpp"
#include "common/operation_support.hpp"

namespace ambrisa::commands {

CommandResult get_bootstrap_command(const CommandCall& call) {
  COMMAND_TRY(pool, command_pool(call.context));
  auto summary = fetch_bootstrap_summary(**pool, call.context.space);
  if (!summary) return std::unexpected(catalog_failure(summary.error()));
  return nlohmann::json{{"spaceId", call.context.space.to_string()},
                        {"summary",
                         {{"readyAssets", summary->ready_assets},
                          {"activeJobs", summary->active_jobs},
                          {"queuedJobs", summary->queued_jobs},
                          {"runningJobs", summary->running_jobs},
                          {"failedJobs", summary->failed_jobs}}}};
}

CommandResult tev_desktop_settings_command(const CommandCall&) {
  // The server keeps no desktop settings of its own: the defaults, no local cache.
  return nlohmann::json{{"groupRawJpegPairs", false},
                        {"gridThumbnailSize", 500},
                        {"previewThumbnailSize", 1440},
                        {"thumbnailCacheRoot", nullptr},
                        {"thumbnailCacheLimitBytes", nullptr}};
}

CommandResult video_playback_decision_command(const CommandCall&) {
  // A remote desktop plays the original as the media route serves it.
  return nlohmann::json{{"direct", true}, {"reason", "remote_original_transport"}};
}

}  // namespace ambrisa::commands
