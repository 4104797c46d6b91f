// The server's media pair, sidecar and media group commands. The desktop has
// handlers of its own for these names (its bridge reads arguments by other
// rules and hides RAW+JPEG entries behind a desktop setting); both run the
// same catalog statements. The server has no such setting: it lists every
// kind.
#include "ambrisa/commands/organise.hpp"
#include "ambrisa/db/catalog/media_pairs.hpp"
#include "ambrisa/db/catalog/organise_records_json.hpp"
#include "ambrisa/json/json.hpp"
#include "common/asset_json.hpp"
#include "common/families.hpp"
#include "common/operation_support.hpp"

namespace ambrisa::commands {
namespace {

// Every catalog failure, a missing group and a refused confirmation
// included, answers as a catalog failure; its text goes to the log.
template <class T>
CommandResult catalog_reply(std::expected<T, db::DbError> outcome) {
  COMMAND_TRY(value, from_catalog(std::move(outcome)));
  return ambrisa::json::write_value(*value);
}

// The three listings read no argument.
CommandResult media_pair_observations_command(const CommandCall& call) {
  COMMAND_TRY(pool, command_pool(call.context));
  return catalog_reply(catalog::list_media_pair_observations(**pool, call.context.space));
}

CommandResult sidecar_observations_command(const CommandCall& call) {
  COMMAND_TRY(pool, command_pool(call.context));
  return catalog_reply(catalog::list_sidecar_observations(**pool, call.context.space));
}

CommandResult media_groups_command(const CommandCall& call) {
  COMMAND_TRY(pool, command_pool(call.context));
  return catalog_reply(catalog::list_media_groups(**pool, call.context.space));
}

// The primary's card, then the companion's.
CommandResult media_group_assets_command(const CommandCall& call) {
  COMMAND_TRY(group, required_uuid_input(call.input, "groupId"));
  COMMAND_TRY(pool, command_pool(call.context));
  COMMAND_TRY(assets, from_catalog(catalog::media_group_assets(**pool, call.context.space, *group)));
  return asset_summaries_value(*assets, call.context.space);
}

CommandResult confirm_media_pair_group_command(const CommandCall& call) {
  COMMAND_TRY(library, required_uuid_input(call.input, "libraryId"));
  COMMAND_TRY(primary_path, required_string_input(call.input, "primaryRelativePath"));
  COMMAND_TRY(companion_path, required_string_input(call.input, "companionRelativePath"));
  COMMAND_TRY(pair_kind, required_string_input(call.input, "pairKind"));
  COMMAND_TRY(digest, required_string_input(call.input, "evidenceDigest"));
  COMMAND_TRY(pool, command_pool(call.context));
  return catalog_reply(catalog::insert_media_pair_group(
      **pool, call.context.space,
      catalog::MediaPairConfirmation{*library, std::move(*primary_path), std::move(*companion_path),
                                     std::move(*pair_kind), std::move(*digest)}));
}

constexpr Operation kMediaGroupOperations[] = {
    {"media_pair_observations", kServerOnly, media_pair_observations_command},
    {"sidecar_observations", kServerOnly, sidecar_observations_command},
    {"media_groups", kServerOnly, media_groups_command},
    {"media_group_assets", kServerOnly, media_group_assets_command},
    {"confirm_media_pair_group", kServerOnly, confirm_media_pair_group_command},
};

}  // namespace

Family media_groups_family() { return {"media_groups", kMediaGroupOperations}; }

}  // namespace ambrisa::commands
