// The curation family: exact duplicates of the space's originals and the
// review of the related-photo groups the curation analysis proposes.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <iterator>
#include <string_view>
#include <utility>

#include "ambrisa/db/catalog/assets.hpp"
#include "ambrisa/db/catalog/curation_review.hpp"
#include "ambrisa/db/catalog/curation_regrouping.hpp"
#include "ambrisa/db/catalog/exact_duplicates.hpp"
#include "ambrisa/db/catalog/originals.hpp"
#include "ambrisa/db/catalog/thumbnail_lookup.hpp"
#include "ambrisa/library/original.hpp"
#include "ambrisa/ml/semantic_analysis_jobs.hpp"
#include "ambrisa/tessit/analysis_enqueue.hpp"
#include "curation/regrouping.hpp"
#include "common/asset_json.hpp"
#include "common/call_args.hpp"
#include "common/families.hpp"
#include "common/operation_support.hpp"

namespace ambrisa::commands {
namespace {

// Regrouping considers at most this many candidate photos.
constexpr int kRegroupLimit = 500;

// An analysis failure: a catalog error as every catalog failure, else the
// model error's own sentence.
CommandError model_failure(const tessit::AnalysisError& error) {
  // db_error() is null when the failure did not come from the catalog; the model's message then
  // reaches the caller as an invalid request.
  if (const db::DbError* db = error.db_error()) return catalog_failure(*db);
  return command_errors::InvalidRequest{error.message()};
}

CommandResult exact_duplicate_groups_command(const CommandCall& call) {
  // COMMAND_TRY leaves a std::expected in the name it declares, so the first star in **pool
  // unwraps that and the second follows the pool pointer.
  COMMAND_TRY(pool, command_pool(call.context));
  auto groups = exact_duplicate_groups(**pool, call.context.space);
  if (!groups) return std::unexpected(catalog_failure(groups.error()));
  // Starting from an explicit array makes a space without duplicates answer [] rather than null,
  // which is what a default-constructed json value would give.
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

// JSON has no NaN or infinity, so a score that is not finite becomes null, just as an absent one
// does. Widening to double keeps the float's exact value, so 0.8f is written as about
// 0.800000011920929.
nlohmann::json optional_score(const std::optional<float>& value) {
  return value && std::isfinite(*value) ? nlohmann::json(static_cast<double>(*value)) : nlohmann::json(nullptr);
}

// Builds the assessment half of one group's reply. The space id comes from the caller, and the
// members keep the order they have in the record.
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

// The desktop checks the strictness it is given and, when its local AI
// context offers a curation provider, regroups the space's related shots
// first; the server reads no argument and lists the stored groups.
CommandResult curation_groups_command(const CommandCall& call) {
  if (call.program == Program::desktop) {
    // An absent strictness means "balanced". The name must match a table entry exactly, and an
    // unknown one is refused even if no provider is there to regroup with.
    COMMAND_TRY(strictness, optional_string_arg(call, "strictness"));
    const std::string chosen = strictness->value_or("balanced");
    constexpr std::pair<std::string_view, curation::GroupingStrictness> kStrictness[] = {
        {"broad", curation::GroupingStrictness::broad},
        {"balanced", curation::GroupingStrictness::balanced},
        {"strict", curation::GroupingStrictness::strict}};
    const auto* found = std::find_if(std::begin(kStrictness), std::end(kStrictness),
                                     [&](const auto& entry) { return entry.first == chosen; });
    if (found == std::end(kStrictness)) {
      return std::unexpected(command_errors::InvalidRequest{"unknown related-zevir grouping strictness"});
    }
    // Regrouping is optional: with no provider factory, or a factory that yields a null provider,
    // the stored groups are listed as they are. A factory that reports an error fails the command
    // instead.
    if (call.context.local_curation) {
      auto provider = call.context.local_curation();
      if (!provider) return std::unexpected(command_errors::InvalidRequest{provider.error()});
      if (*provider) {
        COMMAND_TRY(pool, command_pool(call.context));
        // This has to finish before the listing below, which reads the groups back from the
        // catalog and would otherwise show the state before regrouping. The count it returns is
        // not part of the reply.
        auto refreshed = refresh_curation_groups(**pool, **provider, call.context.space, found->second, kRegroupLimit);
        if (!refreshed) return std::unexpected(model_failure(refreshed.error()));
      }
    }
  }
  // The pool is fetched again because the one above lives only inside the desktop branch; this one
  // serves both programs.
  COMMAND_TRY(pool, command_pool(call.context));
  auto groups = list_pending_curation_groups(**pool, call.context.space);
  if (!groups) return std::unexpected(catalog_failure(groups.error()));
  nlohmann::json out = nlohmann::json::array();
  for (const CurationGroupRecord& group : *groups) {
    // The asset cards are fetched group by group, in one call per group. A failure for one group
    // fails the whole command, so a reply is not partial.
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
  // keep_all needs no keeper and is settled before keeperAssetId is read. A false result means no
  // pending group was dismissed; success answers null.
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
    // This first look exists for its message: without it, a desktop call lacking the keeper would
    // get the general failure of required_uuid_arg below. The server goes straight to that one.
    COMMAND_TRY(given, optional_uuid_arg(call, "keeperAssetId"));
    if (!*given) return std::unexpected(command_errors::InvalidRequest{"archive_others requires an explicit keeper"});
  }
  COMMAND_TRY(keeper, required_uuid_arg(call, "keeperAssetId"));
  COMMAND_TRY(pool, command_pool(call.context));
  auto result = archive_curation_others(**pool, call.context.space, *group_id, *keeper);
  if (!result) return std::unexpected(catalog_failure(result.error()));
  // The result has two layers: the outer one holds a catalog failure, handled above, and the inner
  // one is empty when nothing was archived because the group could not be confirmed.
  if (!*result) {
    if (desktop) return std::unexpected(command_errors::InvalidRequest{no_longer_pending});
    return nlohmann::json(nullptr);
  }
  // targetValue is a constant here, since this branch only archives; the two counts and the
  // operation id come from the catalog's result.
  return nlohmann::json{{"operationId", (*result)->operation_id.to_string()},
                        {"action", (*result)->action},
                        {"targetValue", true},
                        {"selectedCount", (*result)->selected_count},
                        {"changedCount", (*result)->changed_count}};
}

// Re-analysis queues live curation analysis of every member of a pending
// group through the program's curation provider (the desktop's local AI
// context, the server's curation runtime), each member's cached preview
// preferred over its original; nothing is queued until every member has its
// input. The server answers its refusals as conflicts (a missing asset as
// not found); the desktop answers every refusal as an invalid request.
CommandResult reanalyze_curation_group_command(const CommandCall& call) {
  const bool server = call.program == Program::server;
  // Turns a refusal into the error kind the program expects. The missing flag matters on the
  // server alone, where it selects NotFound over Conflict; the desktop answers InvalidRequest
  // either way.
  const auto refuse = [server](std::string message, bool missing = false) -> CommandResult {
    if (!server) return std::unexpected(command_errors::InvalidRequest{std::move(message)});
    if (missing) return std::unexpected(command_errors::NotFound{std::move(message)});
    return std::unexpected(command_errors::Conflict{std::move(message)});
  };
  const std::string unavailable =
      server ? "server curation runtime is not configured" : "local curation analysis is unavailable";
  // The provider is checked before the arguments are read, so a program without one gives this
  // refusal even when groupId is absent or malformed. An unset factory and a null provider share a
  // message, while a factory error keeps its own text.
  if (!call.context.local_curation) return refuse(unavailable);
  auto provider = call.context.local_curation();
  if (!provider) return refuse(provider.error());
  if (!*provider) return refuse(unavailable);
  COMMAND_TRY(group_id, required_uuid_arg(call, "groupId"));
  COMMAND_TRY(pool, command_pool(call.context));
  auto members = list_pending_curation_group_members(**pool, *group_id, call.context.space);
  if (!members) return std::unexpected(catalog_failure(members.error()));
  // An empty list is how a group that is no longer pending shows up here, so it is a refusal and
  // not a successful reply of 0.
  if (members->empty()) return refuse("curation group is no longer pending");
  std::vector<ml::AnalysisJobInput> inputs;
  // This pass only gathers inputs, and queueing waits for the loop after it. A member whose asset
  // or source is missing therefore ends the command before the first job is queued.
  for (const Uuid& asset_id : *members) {
    auto original = fetch_asset_original(**pool, call.context.space, asset_id);
    if (!original) return std::unexpected(catalog_failure(original.error()));
    if (!*original) return refuse("curation Asset no longer exists", true);
    // The hash is that of the original, even when the file chosen below is a cached preview.
    ml::AnalysisJobInput input{(*original)->original_blob_hash.hex, {}, asset_id, call.context.space};
    auto preview = fetch_current_thumbnail(**pool, call.context.space, asset_id, "preview");
    if (!preview) return std::unexpected(catalog_failure(preview.error()));
    std::error_code error;
    // The catalog may name a cached file that is gone from disk, so the file itself is checked.
    // The error_code overload makes a filesystem error count as false instead of throwing, and the
    // member then falls back to its original.
    if (*preview && (*preview)->cache_path && std::filesystem::is_regular_file(*(*preview)->cache_path, error)) {
      input.preview_path = *(*preview)->cache_path;
    } else {
      // The library is needed only for a member without a usable preview, so a group whose
      // previews are all cached can be queued with no library configured.
      if (!call.context.library_context) return refuse("curation source is unavailable");
      auto resolved = library::resolve_original_source(*call.context.library_context, asset_id);
      if (!resolved) return std::unexpected(library_failure(resolved.error()));
      if (!*resolved) return refuse("curation source is unavailable");
      input.preview_path = (*resolved)->path;
    }
    inputs.push_back(std::move(input));
  }
  for (const ml::AnalysisJobInput& input : inputs) {
    // On the server any queueing failure becomes a conflict with its message, a catalog one
    // included. The desktop goes through model_failure, which keeps catalog failures apart.
    auto queued = tessit::enqueue_live_analysis(**pool, *provider, input);
    if (!queued) {
      if (server) return refuse(queued.error().message());
      return std::unexpected(model_failure(queued.error()));
    }
  }
  if (inputs.size() > 65535) return std::unexpected(command_errors::InvalidRequest{"curation group is too large"});
  return nlohmann::json(inputs.size());
}

// The operations are open to every program, which is why handlers whose answers differ branch on
// call.program themselves.
constexpr Operation kCurationOperations[] = {
    {"exact_duplicate_groups", kEveryProgram, exact_duplicate_groups_command},
    {"curation_groups", kEveryProgram, curation_groups_command},
    {"resolve_curation_group", kEveryProgram, resolve_curation_group_command},
    {"reanalyze_curation_group", kEveryProgram, reanalyze_curation_group_command},
};

}  // namespace

Family curation_family() { return {"curation", kCurationOperations}; }

}  // namespace ambrisa::commands
