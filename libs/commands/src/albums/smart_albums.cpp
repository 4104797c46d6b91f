/*
 * Creates, changes and deletes smart albums for the command API. Each command first reads its
 * arguments from the call's input, then takes the pool, then makes one catalog call within the
 * caller's space. Creating and updating share one reader for the definition, and catalog errors
 * are turned into command errors on the way out.
 */
#include "albums/smart_albums.hpp"

#include "ambrisa/commands/organise.hpp"
#include "ambrisa/db/catalog/smart_albums.hpp"
#include "ambrisa/json/json.hpp"

namespace ambrisa::commands {

namespace {


// Takes the predicates already read and adds the three required texts. Their values are not judged
// here, only that they are present as strings.
ArgResult<SmartAlbumDefinition> definition_rest(const nlohmann::json& input,
                                                std::vector<catalog::SmartAlbumPredicate> predicates) {
  COMMAND_TRY(title, required_string_input(input, "title"));
  COMMAND_TRY(match_mode, required_string_input(input, "matchMode"));
  COMMAND_TRY(sort_order, required_string_input(input, "sortOrder"));
  return SmartAlbumDefinition{std::move(*title), std::move(*match_mode), std::move(predicates), std::move(*sort_order)};
}

}  // namespace

CommandResult create_smart_album_command(const CommandCall& call) {
  // Predicates may be left out, which gives an empty list, but malformed ones are reported ahead
  // of a missing title.
  COMMAND_TRY(predicates, predicates_argument(call.input));
  COMMAND_TRY(definition, definition_rest(call.input, std::move(*predicates)));
  COMMAND_TRY(pool, command_pool(call.context));
  auto id = create_smart_album(**pool, call.context.space, std::move(*definition));
  if (!id) return std::unexpected(catalog_failure(id.error()));
  return nlohmann::json(id->to_string());
}

// The update hands over a whole definition, not a partial change: leaving out the predicates sends
// an empty list, and the title, match mode and sort order are required again.
CommandResult update_smart_album_command(const CommandCall& call) {
  COMMAND_TRY(predicates, predicates_argument(call.input));
  COMMAND_TRY(smart_album_id, required_uuid_input(call.input, "smartAlbumId"));
  COMMAND_TRY(definition, definition_rest(call.input, std::move(*predicates)));
  COMMAND_TRY(pool, command_pool(call.context));
  auto updated = update_smart_album(**pool, call.context.space, *smart_album_id, std::move(*definition));
  if (!updated) return std::unexpected(catalog_failure(updated.error()));
  return nlohmann::json(*updated);
}

CommandResult delete_smart_album_command(const CommandCall& call) {
  COMMAND_TRY(smart_album_id, required_uuid_input(call.input, "smartAlbumId"));
  COMMAND_TRY(pool, command_pool(call.context));
  auto deleted = delete_smart_album(**pool, call.context.space, *smart_album_id);
  if (!deleted) return std::unexpected(catalog_failure(deleted.error()));
  return nlohmann::json(*deleted);
}

}  // namespace ambrisa::commands
