// The reads of one asset for a detail view beside its card (review's
// library_asset): the Live photo group it leads, and the video embedded in its
// Motion photo original. Each answers null when there is nothing to show.
#include "ambrisa/commands/organise.hpp"
#include "ambrisa/db/catalog/live_zevir_groups.hpp"
#include "ambrisa/db/catalog/motion_components.hpp"
#include "catalog/catalog_operations.hpp"
#include "common/operation_support.hpp"

namespace ambrisa::commands {
namespace {

nlohmann::json media_group_value(const MediaGroup& group) {
  return {{"groupId", group.group_id.to_string()},
          {"spaceId", group.space_id.to_string()},
          {"groupKind", group.group_kind},
          {"primaryAssetId", group.primary_asset_id.to_string()},
          {"companionAssetId", group.companion_asset_id.to_string()},
          {"pairObservationDigest", group.pair_observation_digest}};
}

}  // namespace

// External form of one component row, with ids as text and a missing presentation timestamp kept
// as an explicit null, so its key stays in the reply.
nlohmann::json motion_zevir_component_value(const MotionZevirComponent& c) {
  // The third argument turns parse exceptions off, so malformed evidence gives a discarded value
  // instead of throwing. The check below turns that into null, because a discarded value does not
  // serialize as valid JSON; the other fields still reach the caller.
  nlohmann::json evidence = nlohmann::json::parse(c.evidence.text, nullptr, false);
  if (evidence.is_discarded()) evidence = nullptr;
  return {{"componentId", c.component_id.to_string()},
          {"assetId", c.asset_id.to_string()},
          {"spaceId", c.space_id.to_string()},
          {"sourceBlobHash", c.source_blob_hash.hex},
          {"parserVersion", c.parser_version},
          {"evidenceDigest", c.evidence_digest},
          {"evidence", std::move(evidence)},
          {"primaryMimeType", c.primary_mime_type},
          {"videoMimeType", c.video_mime_type},
          {"videoCodec", c.video_codec},
          {"videoOffset", c.video_offset},
          {"videoLength", c.video_length},
          {"presentationTimestampUs",
           c.presentation_timestamp_us ? nlohmann::json(*c.presentation_timestamp_us) : nlohmann::json(nullptr)},
          {"isCurrent", c.is_current},
          {"sourceAvailable", c.source_available},
          {"observedAt", timestamp_text(c.observed_at)},
          {"lastSeenAt", timestamp_text(c.last_seen_at)}};
}

// The asset id is read before the pool is taken, so a bad id is refused without any catalog work.
// The lookup has two layers: the outer result holds a catalog failure, the inner one tells whether
// a group was found. Only the first becomes an error reply.
CommandResult live_zevir_group_command(const CommandCall& call) {
  COMMAND_TRY(asset_id, required_uuid_input(call.input, "assetId"));
  COMMAND_TRY(pool, command_pool(call.context));
  auto group = fetch_live_zevir_group(**pool, call.context.space, *asset_id);
  if (!group) return std::unexpected(catalog_failure(group.error()));
  return *group ? media_group_value(**group) : nlohmann::json(nullptr);
}

// Works in the same two layers as live_zevir_group_command: a failed lookup is an error, while an
// asset without a current component is a successful null.
CommandResult motion_zevir_component_command(const CommandCall& call) {
  COMMAND_TRY(asset_id, required_uuid_input(call.input, "assetId"));
  COMMAND_TRY(pool, command_pool(call.context));
  auto component = fetch_current_motion_component(**pool, call.context.space, *asset_id);
  if (!component) return std::unexpected(catalog_failure(component.error()));
  return *component ? motion_zevir_component_value(**component) : nlohmann::json(nullptr);
}

}  // namespace ambrisa::commands
