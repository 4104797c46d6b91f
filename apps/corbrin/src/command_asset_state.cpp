// The asset-state family: review updates, flag batches, the single-asset flag
// change and albums.
#include "command_album_query.hpp"
#include "command_args.hpp"
#include "command_batch_query.hpp"
#include "command_family.hpp"
#include "command_file_ops.hpp"
#include "command_people.hpp"
#include "command_people_suggestions.hpp"
#include "command_pets.hpp"
#include "command_restore.hpp"
#include "command_smart_albums.hpp"
#include "command_space_status.hpp"
#include "command_tags.hpp"

namespace corbrin {
namespace {

// Declares `name` in the current scope and leaves the function with its error if it holds none. It
// expands to two statements, so it cannot be the body of an unbraced if. Afterwards `name` is
// still the std::expected: `*name` is the value, and for an optional input `**name` is the value
// inside the optional.
#define COMMAND_TRY(name, expr) \
  auto name = (expr);           \
  if (!name) return std::unexpected(std::move(name.error()))

// Shared reply of the two batch commands. targetValue is left out, not sent as null, when the
// result carries none, so a reader has to test for the key.
nlohmann::json batch_result_value(const BatchOperationResult& result) {
  nlohmann::json out = {{"operationId", result.operation_id.to_string()},
                        {"action", result.action},
                        {"selectedCount", result.selected_count},
                        {"changedCount", result.changed_count}};
  if (result.target_value) out["targetValue"] = *result.target_value;
  return out;
}

// All inputs are read before the pool is asked for, so a malformed request gets its input error
// even on a server whose catalog is not open. A missing rating or pickState is passed on as an
// empty optional.
CommandResult set_asset_review_state_command(const CommandCall& call) {
  COMMAND_TRY(asset_id, required_uuid_input(call.input, "assetId"));
  COMMAND_TRY(rating, optional_u8_input(call.input, "rating"));
  COMMAND_TRY(pick_state, optional_string_input(call.input, "pickState"));
  COMMAND_TRY(pool, command_pool(call.state));
  auto changed = set_asset_review_state(**pool, call.state.space, *asset_id, *rating, *pick_state);
  if (!changed) return std::unexpected(catalog_failure(changed.error()));
  // The parentheses matter: nlohmann::json with braces around a single value can build a
  // one-element array instead of the value itself.
  return nlohmann::json(*changed);
}

// Takes the same two optional values as the single-asset command, but applies them to a list of
// assets and answers with the batch summary, including the operationId that undo_batch_asset_state
// takes as input.
CommandResult apply_batch_review_state_command(const CommandCall& call) {
  COMMAND_TRY(asset_ids, asset_ids_input(call.input));
  COMMAND_TRY(rating, optional_u8_input(call.input, "rating"));
  COMMAND_TRY(pick_state, optional_string_input(call.input, "pickState"));
  COMMAND_TRY(pool, command_pool(call.state));
  auto result = apply_batch_review_state(**pool, call.state.space, *asset_ids, *rating, *pick_state);
  if (!result) return std::unexpected(catalog_failure(result.error()));
  return batch_result_value(*result);
}

CommandResult apply_batch_asset_state_command(const CommandCall& call) {
  COMMAND_TRY(action, required_string_input(call.input, "action"));
  // The action is checked before the asset list is read, so an unknown action is reported first.
  // The accepted words are the ones set_asset_state_command passes to the same batch function; a
  // new action needs adding here as well.
  if (*action != "favorite" && *action != "archive" && *action != "trash") {
    return std::unexpected(server_errors::InvalidRequest{"unknown batch action"});
  }
  COMMAND_TRY(asset_ids, asset_ids_input(call.input));
  COMMAND_TRY(target, required_bool_input(call.input, "targetValue"));
  COMMAND_TRY(pool, command_pool(call.state));
  auto result = apply_asset_state_batch(**pool, call.state.space, *asset_ids, *action, *target);
  if (!result) return std::unexpected(catalog_failure(result.error()));
  return batch_result_value(*result);
}

// Each named flag is applied, in this order, as its own one-asset batch.
CommandResult set_asset_state_command(const CommandCall& call) {
  COMMAND_TRY(asset_id, required_uuid_input(call.input, "assetId"));
  // Fetched before the loop, so a request that names no flag still fails without an open catalog;
  // with one it changes nothing and answers null.
  COMMAND_TRY(pool, command_pool(call.state));
  // Pairs of input key and batch action. The two differ for the last two entries: the key
  // "archived" becomes the action "archive", and "trashed" becomes "trash".
  static constexpr std::pair<std::string_view, std::string_view> kFlags[] = {
      {"favorite", "favorite"}, {"archived", "archive"}, {"trashed", "trash"}};
  for (const auto& [key, action] : kFlags) {
    COMMAND_TRY(value, optional_bool_input(call.input, key));
    // This tests whether the flag was given, not whether it is true. With favorite true, archived
    // false and no trashed, two batches run: favorite with true, then archive with false.
    if (!*value) continue;
    auto applied = apply_asset_state_batch(**pool, call.state.space, {*asset_id}, std::string(action), **value);
    // Stops at the first failure, so the flags after it are neither read nor applied.
    if (!applied) return std::unexpected(catalog_failure(applied.error()));
  }
  return nlohmann::json(nullptr);
}

CommandResult create_album_command(const CommandCall& call) {
  COMMAND_TRY(title, required_string_input(call.input, "title"));
  COMMAND_TRY(pool, command_pool(call.state));
  auto album = create_album(**pool, call.state.space, *title);
  if (!album) return std::unexpected(catalog_failure(album.error()));
  // The reply is the new album's id as a bare JSON string, not an object.
  return nlohmann::json(album->to_string());
}

CommandResult rename_album_command(const CommandCall& call) {
  COMMAND_TRY(album_id, required_uuid_input(call.input, "albumId"));
  COMMAND_TRY(title, required_string_input(call.input, "title"));
  COMMAND_TRY(pool, command_pool(call.state));
  // The value returned by rename_album becomes the whole reply; a failure of the call is reported
  // separately as a catalog error.
  auto renamed = rename_album(**pool, call.state.space, *album_id, *title);
  if (!renamed) return std::unexpected(catalog_failure(renamed.error()));
  return nlohmann::json(*renamed);
}

CommandResult delete_album_command(const CommandCall& call) {
  COMMAND_TRY(album_id, required_uuid_input(call.input, "albumId"));
  COMMAND_TRY(pool, command_pool(call.state));
  auto deleted = delete_album(**pool, call.state.space, *album_id);
  if (!deleted) return std::unexpected(catalog_failure(deleted.error()));
  return nlohmann::json(*deleted);
}

// One body for adding and removing members, with the catalog function as the template argument.
// Each instantiation is an ordinary function of the type NamedOperation::run expects. A function
// used here must accept the pool, space, album id and asset ids, and return an expected value that
// converts to JSON.
template <auto Change>
CommandResult album_members_command(const CommandCall& call) {
  COMMAND_TRY(album_id, required_uuid_input(call.input, "albumId"));
  COMMAND_TRY(asset_ids, asset_ids_input(call.input));
  COMMAND_TRY(pool, command_pool(call.state));
  auto count = Change(**pool, call.state.space, *album_id, *asset_ids);
  if (!count) return std::unexpected(catalog_failure(count.error()));
  return nlohmann::json(*count);
}

// find_operation scans from the top and returns the first match, so a repeated name further down
// would never be reached. find_command asks this family last, so a name that an earlier family
// also lists would be answered there.
constexpr NamedOperation kAssetStateOperations[] = {
    {"create_album", create_album_command},
    {"rename_album", rename_album_command},
    {"delete_album", delete_album_command},
    {"add_assets_to_album", album_members_command<add_assets_to_album>},
    {"remove_assets_from_album", album_members_command<remove_assets_from_album>},
    {"set_asset_state", set_asset_state_command},
    {"set_asset_review_state", set_asset_review_state_command},
    {"apply_batch_asset_state", apply_batch_asset_state_command},
    {"apply_batch_review_state", apply_batch_review_state_command},
    {"create_tag", create_tag_command},
    {"add_asset_tag_paths", add_asset_tag_paths_command},
    {"add_assets_to_tag", add_assets_to_tag_command},
    {"remove_assets_from_tag", remove_assets_from_tag_command},
    {"create_smart_album", create_smart_album_command},
    {"update_smart_album", update_smart_album_command},
    {"delete_smart_album", delete_smart_album_command},
    {"people_authority_revision", people_authority_revision_command},
    {"compute_workers", compute_workers_command},
    {"semantic_index_status", semantic_index_status_command},
    {"restore_assets", restore_assets_command},
    {"people", people_command},
    {"update_pet", update_pet_command},
    {"pets", pets_command},
    {"pet_detections", pet_detections_command},
    {"pet_assets", pet_assets_command},
    {"remove_pet_asset", remove_pet_asset_command},
    {"merge_pets", merge_pets_command},
    {"rebuild_people_suggestions", rebuild_people_suggestions_command},
    {"rename_asset", rename_asset_command},
    {"move_asset", move_asset_command},
    {"copy_asset", copy_asset_command},
    {"recoverably_trash_asset", recoverably_trash_asset_command},
    {"recoverably_trash_assets", recoverably_trash_assets_command},
    {"restore_recoverably_trashed_asset", restore_recoverably_trashed_asset_command},
};

}  // namespace

// Returns a pointer into the constexpr table, which has static storage, so callers may keep it
// without owning it; null means the name is not in this family.
const NamedOperation* run_asset_state_commands(std::string_view operation) {
  return find_operation(kAssetStateOperations, operation);
}

}  // namespace corbrin
