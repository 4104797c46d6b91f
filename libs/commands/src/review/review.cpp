// The review family: favourite, archive and trash flags, ratings, picks and
// colour labels of one asset or of a batch, the undo of a batch, and the
// restore of trashed assets.
#include "ambrisa/db/catalog/asset_state_batches.hpp"
#include "ambrisa/db/catalog/restore.hpp"
#include "ambrisa/json/json.hpp"
#include "common/call_args.hpp"
#include "common/families.hpp"
#include "common/operation_support.hpp"
#include "review/asset_notes.hpp"
#include "review/restore.hpp"

namespace ambrisa::commands {
namespace {

// The common answer of the three handlers that apply a batch: flags, review state and colour
// label.
nlohmann::json batch_result_value(const BatchOperationResult& result) {
  nlohmann::json out = {{"operationId", result.operation_id.to_string()},
                        {"action", result.action},
                        {"selectedCount", result.selected_count},
                        {"changedCount", result.changed_count}};
  // The key is left out when the batch has no target value. The latest undoable operation differs
  // here: it writes its empty targets as null.
  if (result.target_value) out["targetValue"] = *result.target_value;
  return out;
}

// The server reads assetId first; the desktop's IPC layer checks the typed
// rating and pick state before the handler parses the identifier.
CommandResult set_asset_review_state_command(const CommandCall& call) {
  // Filled on the server alone. With a bad assetId and a bad rating, the server therefore reports
  // the assetId and the desktop the rating.
  std::optional<Uuid> server_asset_id;
  if (call.program == Program::server) {
    COMMAND_TRY(id, required_uuid_arg(call, "assetId"));
    server_asset_id = *id;
  }
  COMMAND_TRY(rating, optional_u8_arg(call, "rating"));
  COMMAND_TRY(pick_state, optional_string_arg(call, "pickState"));
  COMMAND_TRY(asset_id, server_asset_id ? ArgResult<Uuid>(*server_asset_id) : required_uuid_arg(call, "assetId"));
  COMMAND_TRY(pool, command_pool(call.context));
  // The single dereference unwraps the argument result and not the optional within it, so a rating
  // or pick state that was not sent reaches the catalog as absent and not as zero or empty text.
  auto changed = set_asset_review_state(**pool, call.context.space, *asset_id, *rating, *pick_state);
  if (!changed) return std::unexpected(catalog_failure(changed.error()));
  return nlohmann::json(*changed);
}

// Registered for the desktop alone, so one reading order is enough: the label is checked before
// the identifier, in line with the desktop order of the review state command.
CommandResult set_asset_color_label_command(const CommandCall& call) {
  COMMAND_TRY(color_label, required_string_arg(call, "colorLabel"));
  COMMAND_TRY(asset_id, required_uuid_arg(call, "assetId"));
  COMMAND_TRY(pool, command_pool(call.context));
  auto changed = set_asset_color_label(**pool, call.context.space, *asset_id, *color_label);
  if (!changed) return std::unexpected(catalog_failure(changed.error()));
  return nlohmann::json(*changed);
}

// Both programs read the values before the selection, so a bad rating is reported ahead of a bad
// identifier list and no branch on the program is needed.
CommandResult apply_batch_review_state_command(const CommandCall& call) {
  COMMAND_TRY(rating, optional_u8_arg(call, "rating"));
  COMMAND_TRY(pick_state, optional_string_arg(call, "pickState"));
  COMMAND_TRY(asset_ids, asset_ids_arg(call));
  COMMAND_TRY(pool, command_pool(call.context));
  auto result = apply_batch_review_state(**pool, call.context.space, *asset_ids, *rating, *pick_state);
  if (!result) return std::unexpected(catalog_failure(result.error()));
  return batch_result_value(*result);
}

// Like the single-asset version, it reads the label first. The answer describes the whole batch
// and not a plain changed value.
CommandResult apply_batch_color_label_command(const CommandCall& call) {
  COMMAND_TRY(color_label, required_string_arg(call, "colorLabel"));
  COMMAND_TRY(asset_ids, asset_ids_arg(call));
  COMMAND_TRY(pool, command_pool(call.context));
  auto result = apply_batch_color_label(**pool, call.context.space, *asset_ids, *color_label);
  if (!result) return std::unexpected(catalog_failure(result.error()));
  return batch_result_value(*result);
}

// These are the action names the batch call is given in this family. The second column of kFlags
// in set_asset_state_command repeats them without passing through this check, so a renamed action
// must be changed in both places.
bool known_batch_action(const std::string& action) {
  return action == "favorite" || action == "archive" || action == "trash";
}

// The server checks the action before it reads the selection; the desktop's
// IPC layer checks every argument's type first and the handler parses the
// identifiers before it matches the action.
CommandResult apply_batch_asset_state_command(const CommandCall& call) {
  // Built once because two exits return it, which keeps the message the same for both programs.
  const CommandError unknown = command_errors::InvalidRequest{"unknown batch action"};
  COMMAND_TRY(action, required_string_arg(call, "action"));
  // For the action "pin" with no targetValue, the server stops here and reports the unknown
  // action. The desktop goes on and reports the missing targetValue.
  if (call.program == Program::server && !known_batch_action(*action)) return std::unexpected(unknown);
  COMMAND_TRY(target, required_bool_arg(call, "targetValue"));
  COMMAND_TRY(asset_ids, asset_ids_arg(call));
  // This is the desktop's check. A server call that gets this far has already passed the same test
  // above.
  if (!known_batch_action(*action)) return std::unexpected(unknown);
  COMMAND_TRY(pool, command_pool(call.context));
  auto result = apply_asset_state_batch(**pool, call.context.space, *asset_ids, *action, *target);
  if (!result) return std::unexpected(catalog_failure(result.error()));
  return batch_result_value(*result);
}

// Each named flag is applied, in this order, as its own one-asset batch. The
// server reads each flag just before it applies it and refuses trashed false
// as the batch does; the desktop reads all three first and takes an asset out
// of the trash (with its media-group companions) for trashed false.
CommandResult set_asset_state_command(const CommandCall& call) {
  // The first name is the argument's key, the second the batch action it stands for; they differ
  // for archived/archive and trashed/trash. The order of the rows is the order in which the flags
  // are applied, and the loops and the flags array below rely on there being three.
  static constexpr std::pair<std::string_view, std::string_view> kFlags[] = {
      {"favorite", "favorite"}, {"archived", "archive"}, {"trashed", "trash"}};
  // Empty means the caller did not name the flag, which leaves that state alone. It must not be
  // confused with false, which clears it.
  std::optional<bool> flags[3];
  if (call.program == Program::desktop) {
    // Reading all three before the first write means that a flag of the wrong type ends a desktop
    // call with nothing changed.
    for (std::size_t i = 0; i < 3; ++i) {
      COMMAND_TRY(value, optional_bool_arg(call, kFlags[i].first));
      flags[i] = *value;
    }
  }
  COMMAND_TRY(asset_id, required_uuid_arg(call, "assetId"));
  COMMAND_TRY(pool, command_pool(call.context));
  for (std::size_t i = 0; i < 3; ++i) {
    // Here reading and applying alternate. With favorite true and a trashed value of the wrong
    // type, the favorite batch has already run when the error is returned.
    if (call.program == Program::server) {
      COMMAND_TRY(value, optional_bool_arg(call, kFlags[i].first));
      flags[i] = *value;
    }
    // Tests whether the flag was named, not its value; the dereferences below depend on it.
    if (!flags[i]) continue;
    // Only false for trash takes this path. On the desktop, trashed true and false for the other
    // two flags still go through the batch call.
    if (call.program == Program::desktop && kFlags[i].second == "trash" && !*flags[i]) {
      auto restored = restore_trashed_assets(**pool, call.context.space, {*asset_id});
      if (!restored) return std::unexpected(catalog_failure(restored.error()));
      // The restore stands in for the batch call, so the flag must not also reach it.
      continue;
    }
    auto applied =
        apply_asset_state_batch(**pool, call.context.space, {*asset_id}, std::string(kFlags[i].second), *flags[i]);
    if (!applied) return std::unexpected(catalog_failure(applied.error()));
  }
  // Success carries no counts. A call that names no flag still needs a valid assetId and a pool,
  // and then answers null without writing.
  return nlohmann::json(nullptr);
}

// Takes no arguments: the space alone selects the operation.
CommandResult latest_undoable_batch_operation_command(const CommandCall& call) {
  COMMAND_TRY(pool, command_pool(call.context));
  auto latest = latest_undoable_batch_operation(**pool, call.context.space);
  if (!latest) return std::unexpected(catalog_failure(latest.error()));
  // Having nothing to undo is a normal outcome and is answered with null. The reference below
  // needs this check first.
  if (!*latest) return nlohmann::json(nullptr);
  const UndoableBatchOperation& op = **latest;
  // Generic because the three targets are optionals of different types. Their keys are written
  // even when empty, so a client finds the same set of keys for every kind of batch.
  auto or_null = [](const auto& value) { return value ? nlohmann::json(*value) : nlohmann::json(nullptr); };
  return nlohmann::json{{"operationId", op.operation_id.to_string()},
                        {"action", op.action},
                        {"targetValue", or_null(op.target_value)},
                        {"targetInteger", or_null(op.target_integer)},
                        {"targetText", or_null(op.target_text)},
                        {"changedCount", op.changed_count},
                        {"createdAt", ambrisa::json::write_value(op.created_at)}};
}

CommandResult undo_batch_asset_state_command(const CommandCall& call) {
  COMMAND_TRY(operation_id, required_uuid_arg(call, "operationId"));
  COMMAND_TRY(pool, command_pool(call.context));
  auto result = undo_batch_asset_state(**pool, call.context.space, *operation_id);
  if (!result) return std::unexpected(catalog_failure(result.error()));
  // The counts leave as unsigned 16-bit numbers; the undo is committed by now.
  for (std::int32_t count : {result->restored_count, result->conflicted_count}) {
    // Counts are refused rather than clamped: 65535 passes, while 65536 or -1 turns the answer
    // into an error. That error does not mean the undo failed to happen.
    if (count < 0 || count > 65535) return std::unexpected(catalog_failure(db::DbError(db::DbErrorCode::InvalidBatchCount)));
  }
  return nlohmann::json{{"operationId", result->operation_id.to_string()},
                        {"restoredCount", result->restored_count},
                        {"conflictedCount", result->conflicted_count}};
}

// Each row ties a command name to the programs that offer it and to its handler. The two colour
// label commands and the lookup of the latest undoable batch are for the desktop alone, and their
// handlers rely on that by having no server branch.
constexpr Operation kReviewOperations[] = {
    {"set_asset_state", kEveryProgram, set_asset_state_command},
    {"set_asset_review_state", kEveryProgram, set_asset_review_state_command},
    {"apply_batch_asset_state", kEveryProgram, apply_batch_asset_state_command},
    {"apply_batch_review_state", kEveryProgram, apply_batch_review_state_command},
    {"undo_batch_asset_state", kEveryProgram, undo_batch_asset_state_command},
    {"restore_assets", kEveryProgram, restore_assets_command},
    {"set_asset_color_label", kDesktopOnly, set_asset_color_label_command},
    {"apply_batch_color_label", kDesktopOnly, apply_batch_color_label_command},
    {"latest_undoable_batch_operation", kDesktopOnly, latest_undoable_batch_operation_command},
    {"library_asset", kEveryProgram, library_asset_command},
    {"asset_comments", kEveryProgram, asset_comments_command},
    {"add_asset_comment", kEveryProgram, add_asset_comment_command},
    {"update_asset_comment", kEveryProgram, update_asset_comment_command},
    {"asset_rights_override", kEveryProgram, asset_rights_override_command},
    {"set_asset_rights_override", kEveryProgram, set_asset_rights_override_command},
};

}  // namespace

Family review_family() { return {"review", kReviewOperations}; }

}  // namespace ambrisa::commands
