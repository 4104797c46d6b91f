// The review family: favourite, archive and trash flags, ratings, picks and
// colour labels of one asset or of a batch, the undo of a batch, and the
// restore of trashed assets.
#include "ambrisa/db/catalog/asset_state_batches.hpp"
#include "common/families.hpp"
#include "common/operation_support.hpp"
#include "review/restore.hpp"

namespace ambrisa::commands {
namespace {

nlohmann::json batch_result_value(const BatchOperationResult& result) {
  nlohmann::json out = {{"operationId", result.operation_id.to_string()},
                        {"action", result.action},
                        {"selectedCount", result.selected_count},
                        {"changedCount", result.changed_count}};
  if (result.target_value) out["targetValue"] = *result.target_value;
  return out;
}

CommandResult set_asset_review_state_command(const CommandCall& call) {
  COMMAND_TRY(asset_id, required_uuid_input(call.input, "assetId"));
  COMMAND_TRY(rating, optional_u8_input(call.input, "rating"));
  COMMAND_TRY(pick_state, optional_string_input(call.input, "pickState"));
  COMMAND_TRY(pool, command_pool(call.context));
  auto changed = set_asset_review_state(**pool, call.context.space, *asset_id, *rating, *pick_state);
  if (!changed) return std::unexpected(catalog_failure(changed.error()));
  return nlohmann::json(*changed);
}

CommandResult apply_batch_review_state_command(const CommandCall& call) {
  COMMAND_TRY(asset_ids, asset_ids_input(call.input));
  COMMAND_TRY(rating, optional_u8_input(call.input, "rating"));
  COMMAND_TRY(pick_state, optional_string_input(call.input, "pickState"));
  COMMAND_TRY(pool, command_pool(call.context));
  auto result = apply_batch_review_state(**pool, call.context.space, *asset_ids, *rating, *pick_state);
  if (!result) return std::unexpected(catalog_failure(result.error()));
  return batch_result_value(*result);
}

CommandResult apply_batch_asset_state_command(const CommandCall& call) {
  COMMAND_TRY(action, required_string_input(call.input, "action"));
  if (*action != "favorite" && *action != "archive" && *action != "trash") {
    return std::unexpected(command_errors::InvalidRequest{"unknown batch action"});
  }
  COMMAND_TRY(asset_ids, asset_ids_input(call.input));
  COMMAND_TRY(target, required_bool_input(call.input, "targetValue"));
  COMMAND_TRY(pool, command_pool(call.context));
  auto result = apply_asset_state_batch(**pool, call.context.space, *asset_ids, *action, *target);
  if (!result) return std::unexpected(catalog_failure(result.error()));
  return batch_result_value(*result);
}

// Each named flag is applied, in this order, as its own one-asset batch.
CommandResult set_asset_state_command(const CommandCall& call) {
  COMMAND_TRY(asset_id, required_uuid_input(call.input, "assetId"));
  COMMAND_TRY(pool, command_pool(call.context));
  static constexpr std::pair<std::string_view, std::string_view> kFlags[] = {
      {"favorite", "favorite"}, {"archived", "archive"}, {"trashed", "trash"}};
  for (const auto& [key, action] : kFlags) {
    COMMAND_TRY(value, optional_bool_input(call.input, key));
    if (!*value) continue;
    auto applied = apply_asset_state_batch(**pool, call.context.space, {*asset_id}, std::string(action), **value);
    if (!applied) return std::unexpected(catalog_failure(applied.error()));
  }
  return nlohmann::json(nullptr);
}

CommandResult undo_batch_asset_state_command(const CommandCall& call) {
  auto operation_id = required_uuid_input(call.input, "operationId");
  if (!operation_id) return std::unexpected(std::move(operation_id.error()));
  auto pool = command_pool(call.context);
  if (!pool) return std::unexpected(std::move(pool.error()));
  auto result = undo_batch_asset_state(**pool, call.context.space, *operation_id);
  if (!result) return std::unexpected(catalog_failure(result.error()));
  return nlohmann::json{{"operationId", result->operation_id.to_string()},
                        {"restoredCount", result->restored_count},
                        {"conflictedCount", result->conflicted_count}};
}

constexpr Operation kReviewOperations[] = {
    {"set_asset_state", kEveryProgram, set_asset_state_command},
    {"set_asset_review_state", kEveryProgram, set_asset_review_state_command},
    {"apply_batch_asset_state", kEveryProgram, apply_batch_asset_state_command},
    {"apply_batch_review_state", kEveryProgram, apply_batch_review_state_command},
    {"undo_batch_asset_state", kEveryProgram, undo_batch_asset_state_command},
    {"restore_assets", kEveryProgram, restore_assets_command},
};

}  // namespace

Family review_family() { return {"review", kReviewOperations}; }

}  // namespace ambrisa::commands
