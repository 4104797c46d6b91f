// The curation family: exact duplicates of the space's originals and the
// review of the related-photo groups the curation analysis proposes.
#include <cmath>

#include "ambrisa/db/catalog/assets.hpp"
#include "ambrisa/db/catalog/curation_review.hpp"
#include "ambrisa/db/catalog/exact_duplicates.hpp"
#include "common/asset_json.hpp"
#include "common/call_args.hpp"
#include "common/families.hpp"
#include "common/operation_support.hpp"

namespace ambrisa::commands {
namespace {

CommandResult exact_duplicate_groups_command(const CommandCall& call) {
  COMMAND_TRY(pool, command_pool(call.context));
  auto groups = exact_duplicate_groups(**pool, call.context.space);
  if (!groups) return std::unexpected(catalog_failure(groups.error()));
  nlohmann::json out = nlohmann::json::array();
  for (const ExactDuplicateGroup& group : *groups) {
    out.push_back({{"assetId", group.asset_id.to_string()},
                   {"blobHash", group.blob_hash.hex},
                   {"sourcePaths", group.source_paths},
                   {"byteLength", group.byte_length},
                   {"reclaimableBytes", group.reclaimable_bytes}});
  }
  return out;
}

nlohmann::json optional_score(const std::optional<float>& value) {
  return value && std::isfinite(*value) ? nlohmann::json(static_cast<double>(*value)) : nlohmann::json(nullptr);
}

nlohmann::json assessment_value(const CurationGroupRecord& group, const Uuid& space_id) {
  nlohmann::json members = nlohmann::json::array();
  for (const CurationMemberRecord& m : group.members) {
    members.push_back({{"assetId", m.asset_id.to_string()},
                       {"role", m.role},
                       {"rank", m.rank},
                       {"qualityScore", optional_score(m.quality_score)},
                       {"sharpnessScore", optional_score(m.sharpness_score)},
                       {"eyesOpenScore", optional_score(m.eyes_open_score)},
                       {"exposureScore", optional_score(m.exposure_score)},
                       {"detectedFaceCount", m.detected_face_count ? nlohmann::json(*m.detected_face_count)
                                                                   : nlohmann::json(nullptr)},
                       {"faceEvidenceStatus", m.face_evidence_status},
                       {"reasons", m.reasons}});
  }
  return {{"groupId", group.group_id.to_string()},
          {"spaceId", space_id.to_string()},
          {"modelProfileId", group.model_profile_id.to_string()},
          {"kind", group.kind},
          {"recommendation", group.recommendation},
          {"mergeFeasibility", group.merge_feasibility},
          {"recommendedAssetId", group.recommended_asset_id.to_string()},
          {"confidence", optional_score(group.confidence)},
          {"expectedReclaimableBytes", group.expected_reclaimable_bytes},
          {"members", std::move(members)}};
}

// This build carries no curation provider, so neither program regroups: the
// stored pending groups are listed as they are. The desktop still checks the
// strictness it is given; the server reads no argument.
CommandResult curation_groups_command(const CommandCall& call) {
  if (call.program == Program::desktop) {
    COMMAND_TRY(strictness, optional_string_arg(call, "strictness"));
    const std::string chosen = strictness->value_or("balanced");
    if (chosen != "broad" && chosen != "balanced" && chosen != "strict") {
      return std::unexpected(command_errors::InvalidRequest{"unknown related-zevir grouping strictness"});
    }
  }
  COMMAND_TRY(pool, command_pool(call.context));
  auto groups = list_pending_curation_groups(**pool, call.context.space);
  if (!groups) return std::unexpected(catalog_failure(groups.error()));
  nlohmann::json out = nlohmann::json::array();
  for (const CurationGroupRecord& group : *groups) {
    std::vector<Uuid> ids;
    for (const CurationMemberRecord& m : group.members) ids.push_back(m.asset_id);
    auto cards = fetch_asset_details(**pool, call.context.space, ids);
    if (!cards) return std::unexpected(catalog_failure(cards.error()));
    out.push_back({{"assessment", assessment_value(group, call.context.space)},
                   {"assets", asset_summaries_value(*cards, call.context.space)}});
  }
  return out;
}

// The desktop answers every group that cannot be settled with one message;
// the server answers keep_all as a conflict and an archive that finds the
// group unconfirmable with null.
CommandResult resolve_curation_group_command(const CommandCall& call) {
  const bool desktop = call.program == Program::desktop;
  const std::string no_longer_pending = "curation group is no longer pending";
  COMMAND_TRY(group_id, required_uuid_arg(call, "groupId"));
  COMMAND_TRY(action, required_string_arg(call, "action"));
  if (*action == "keep_all") {
    COMMAND_TRY(pool, command_pool(call.context));
    auto dismissed = dismiss_curation_group(**pool, call.context.space, *group_id);
    if (!dismissed) return std::unexpected(catalog_failure(dismissed.error()));
    if (*dismissed) return nlohmann::json(nullptr);
    if (desktop) return std::unexpected(command_errors::InvalidRequest{no_longer_pending});
    return std::unexpected(command_errors::Conflict{no_longer_pending});
  }
  if (*action != "archive_others") return std::unexpected(command_errors::InvalidRequest{"unknown curation action"});
  if (desktop) {
    COMMAND_TRY(given, optional_uuid_arg(call, "keeperAssetId"));
    if (!*given) return std::unexpected(command_errors::InvalidRequest{"archive_others requires an explicit keeper"});
  }
  COMMAND_TRY(keeper, required_uuid_arg(call, "keeperAssetId"));
  COMMAND_TRY(pool, command_pool(call.context));
  auto result = archive_curation_others(**pool, call.context.space, *group_id, *keeper);
  if (!result) return std::unexpected(catalog_failure(result.error()));
  if (!*result) {
    if (desktop) return std::unexpected(command_errors::InvalidRequest{no_longer_pending});
    return nlohmann::json(nullptr);
  }
  return nlohmann::json{{"operationId", (*result)->operation_id.to_string()},
                        {"action", (*result)->action},
                        {"targetValue", true},
                        {"selectedCount", (*result)->selected_count},
                        {"changedCount", (*result)->changed_count}};
}

// Re-analysis needs the curation provider of a local AI context (the desktop)
// or the server's curation runtime; this build has neither, and says so
// before it reads the group.
CommandResult reanalyze_curation_group_command(const CommandCall& call) {
  if (call.program == Program::desktop) {
    return std::unexpected(command_errors::InvalidRequest{"local curation analysis is unavailable"});
  }
  return std::unexpected(command_errors::Conflict{"server curation runtime is not configured"});
}

constexpr Operation kCurationOperations[] = {
    {"exact_duplicate_groups", kEveryProgram, exact_duplicate_groups_command},
    {"curation_groups", kEveryProgram, curation_groups_command},
    {"resolve_curation_group", kEveryProgram, resolve_curation_group_command},
    {"reanalyze_curation_group", kEveryProgram, reanalyze_curation_group_command},
};

}  // namespace

Family curation_family() { return {"curation", kCurationOperations}; }

}  // namespace ambrisa::commands
