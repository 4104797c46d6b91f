// The albums family: albums with their ordered members, and smart albums.
#include "albums/smart_albums.hpp"
#include "ambrisa/commands/organise.hpp"
#include "ambrisa/db/catalog/albums.hpp"
#include "common/families.hpp"
#include "common/operation_support.hpp"

namespace ambrisa::commands {
namespace {

// The title is read before the pool is asked for, so a call without a usable title fails on its
// argument first. The title is passed on as read, with no trimming here, and the reply is the new
// album's id as text.
CommandResult create_album_command(const CommandCall& call) {
  COMMAND_TRY(title, required_string_input(call.input, "title"));
  COMMAND_TRY(pool, command_pool(call.context));
  auto album = create_album(**pool, call.context.space, *title);
  if (!album) return std::unexpected(catalog_failure(album.error()));
  return nlohmann::json(album->to_string());
}

// Arguments are read in order and the first bad one ends the call, so with both faulty the albumId
// error is the one reported.
CommandResult rename_album_command(const CommandCall& call) {
  COMMAND_TRY(album_id, required_uuid_input(call.input, "albumId"));
  COMMAND_TRY(title, required_string_input(call.input, "title"));
  COMMAND_TRY(pool, command_pool(call.context));
  auto renamed = rename_album(**pool, call.context.space, *album_id, *title);
  if (!renamed) return std::unexpected(catalog_failure(renamed.error()));
  return nlohmann::json(*renamed);
}

CommandResult delete_album_command(const CommandCall& call) {
  COMMAND_TRY(album_id, required_uuid_input(call.input, "albumId"));
  COMMAND_TRY(pool, command_pool(call.context));
  auto deleted = delete_album(**pool, call.context.space, *album_id);
  if (!deleted) return std::unexpected(catalog_failure(deleted.error()));
  return nlohmann::json(*deleted);
}

// Change is the catalog function itself, given as a template argument. Each instantiation is
// therefore an ordinary function of a CommandCall that fits the table below, and adding and
// removing share one body. A function used here must take the pool, space, album id and asset ids
// in that order.
template <auto Change>
CommandResult album_members_command(const CommandCall& call) {
  COMMAND_TRY(album_id, required_uuid_input(call.input, "albumId"));
  COMMAND_TRY(asset_ids, asset_ids_input(call.input));
  COMMAND_TRY(pool, command_pool(call.context));
  auto count = Change(**pool, call.context.space, *album_id, *asset_ids);
  if (!count) return std::unexpected(catalog_failure(count.error()));
  return nlohmann::json(*count);
}

// Only the arguments are read here. The operation checks the direction and takes the pool, and its
// failure is already a CommandError, so no catalog_failure is needed.
CommandResult move_album_asset_command(const CommandCall& call) {
  COMMAND_TRY(album_id, required_uuid_input(call.input, "albumId"));
  COMMAND_TRY(asset_id, required_uuid_input(call.input, "assetId"));
  COMMAND_TRY(direction, required_string_input(call.input, "direction"));
  COMMAND_TRY(moved, move_album_asset_operation(call.context, *album_id, *asset_id, *direction));
  return nlohmann::json(*moved);
}

// Each row joins an operation's name, the programs that expose it and its function. A new command
// in this family needs a row here as well as its definition; the smart album functions are defined
// in their own source file.
constexpr Operation kAlbumOperations[] = {
    {"create_album", kEveryProgram, create_album_command},
    {"rename_album", kEveryProgram, rename_album_command},
    {"delete_album", kEveryProgram, delete_album_command},
    {"add_assets_to_album", kEveryProgram, album_members_command<add_assets_to_album>},
    {"remove_assets_from_album", kEveryProgram, album_members_command<remove_assets_from_album>},
    {"create_smart_album", kEveryProgram, create_smart_album_command},
    {"update_smart_album", kEveryProgram, update_smart_album_command},
    {"delete_smart_album", kEveryProgram, delete_smart_album_command},
    // The desktop runs its own handler of the same shared operation.
    {"move_album_asset", kServerOnly, move_album_asset_command},
};

}  // namespace

// The table has static storage, so it stays valid after this function returns.
Family albums_family() { return {"albums", kAlbumOperations}; }

}  // namespace ambrisa::commands
