// The checks the collection commands make before the catalog work, and the
// server's collection and stack reading commands. The desktop has handlers of
// its own for these names (its bridge reads arguments by other rules); both
// run the same catalog statements.
#include "ambrisa/commands/organise.hpp"
#include "ambrisa/db/catalog/organise_records_json.hpp"
#include "ambrisa/json/json.hpp"
#include "common/asset_json.hpp"
#include "common/families.hpp"
#include "common/operation_support.hpp"

namespace ambrisa::commands {

// Compares the requested space with the one in the context and never switches to it. Success
// carries no value, so callers go on using the context's space.
Outcome<void> require_active_space(const CommandContext& context, const Uuid& requested) {
  if (requested != context.space) {
    return std::unexpected(command_errors::InvalidRequest{"requested space does not match the active desktop space"});
  }
  return {};
}

// The limit is inclusive: 1000 entries pass and 1001 are refused. Zero passes too. The refusal is
// a catalog failure here, while member_ids_input answers the same excess as an invalid request.
Outcome<void> check_collection_batch_length(std::size_t entries) {
  if (entries > 1000) return std::unexpected(catalog_failure(db::DbError(db::DbErrorCode::CollectionBatchTooLarge)));
  return {};
}

}  // namespace ambrisa::commands

namespace ambrisa::commands {
namespace {

// The refusals a user can meet (a stale revision, a collection gone, a batch
// or order the catalog will not take) keep the catalog's sentence, so the web
// UI can tell a stale revision from other failures; the rest stay catalog
// failures whose detail goes to the log only.
CommandError collection_failure(const db::DbError& error) {
  using Code = db::DbErrorCode;
  // Codes not listed fall to the default and lose their sentence in the reply. A new code that the
  // user should be able to read therefore needs its own case here.
  switch (error.code()) {
    case Code::CollectionRevisionConflict:
      return command_errors::Conflict{error.message()};
    case Code::CollectionNotFound:
      return command_errors::NotFound{error.message()};
    case Code::InvalidCollectionBatch:
    case Code::CollectionAssetsOutsideSpace:
    case Code::InvalidCollectionOrder:
    case Code::CollectionPositionOverflow:
      return command_errors::InvalidRequest{error.message()};
    default:
      return catalog_failure(error);
  }
}

// Unwraps a catalog result for the commands that still have work to do on the value, mapping a
// failure through collection_failure.
template <class T>
Outcome<T> from_collection_catalog(std::expected<T, db::DbError> outcome) {
  if (!outcome) return std::unexpected(collection_failure(outcome.error()));
  return std::move(*outcome);
}

// The last step of the commands whose reply is the catalog's value as it stands: map the failure,
// then write the value as JSON.
template <class T>
CommandResult catalog_value(std::expected<T, db::DbError> outcome) {
  COMMAND_TRY(value, from_collection_catalog(std::move(outcome)));
  return ambrisa::json::write_value(*value);
}

CommandError invalid(std::string message) { return command_errors::InvalidRequest{std::move(message)}; }

// A request the catalog's own checks refuse, answered with the catalog's text.
CommandError refused(db::DbErrorCode code) { return invalid(db::DbError(code).message()); }

// spaceId: the server's own space; any other is refused.
ArgResult<const db::Pool*> space_pool(const CommandCall& call) {
  // The space is checked before the pool is taken, so a request for another space ends without
  // touching the catalog. Commands that start with this helper may then use the context's space
  // for all their statements.
  COMMAND_TRY(space, required_uuid_input(call.input, "spaceId"));
  COMMAND_TRY(active, require_active_space(call.context, *space));
  return command_pool(call.context);
}

// Reads the revision the caller last saw, which the catalog statements take to detect a stale
// edit. A missing key, a null, a text and a fraction such as 3.0 all get the same refusal, since
// only a JSON integer counts.
ArgResult<std::int64_t> expected_revision_input(const nlohmann::json& input) {
  if (input.is_object()) {
    auto found = input.find("expectedRevision");
    if (found != input.end() && found->is_number_integer()) return found->get<std::int64_t>();
  }
  return std::unexpected(invalid("expectedRevision must be an integer"));
}

// The catalog's title rule is used only as a test; the title is passed on as the caller wrote it.
ArgResult<std::string> collection_title_input(const nlohmann::json& input) {
  COMMAND_TRY(title, required_string_input(input, "title"));
  if (!catalog::collection_title(*title)) {
    return std::unexpected(refused(db::DbErrorCode::InvalidCollectionTitle));
  }
  return std::move(*title);
}

// An array of asset UUID texts under `key`, at most 1000 of them.
ArgResult<std::vector<Uuid>> member_ids_input(const nlohmann::json& input, std::string_view key) {
  const std::string name(key);
  // Points into the input instead of copying the array. It stays null when the input is no object,
  // the key is absent or the value is not an array, so the three cases share one message.
  const nlohmann::json* ids = nullptr;
  if (input.is_object()) {
    if (auto found = input.find(name); found != input.end() && found->is_array()) ids = &*found;
  }
  if (ids == nullptr) return std::unexpected(invalid(name + " must be an array"));
  // Checked before reserving and parsing, so an oversized list costs no work. An empty array
  // passes, and so do repeated ids, which reach the catalog as given.
  if (ids->size() > 1000) return std::unexpected(refused(db::DbErrorCode::CollectionBatchTooLarge));
  std::vector<Uuid> out;
  out.reserve(ids->size());
  // One element that is not a UUID text refuses the whole list, so a change is never attempted
  // with part of the ids. The order of the array is kept, which reorder_collection depends on.
  for (const auto& element : *ids) {
    std::optional<Uuid> id;
    if (element.is_string()) {
      if (auto parsed = Uuid::parse(element.get_ref<const std::string&>())) id = *parsed;
    }
    if (!id) return std::unexpected(invalid(name + " must contain UUIDs"));
    out.push_back(*id);
  }
  return out;
}

CommandResult collections_command(const CommandCall& call) {
  COMMAND_TRY(pool, space_pool(call));
  return catalog_value(catalog::list_collections(**pool, call.context.space));
}

// after: {position, assetId} of the last row of the previous page, or absent.
ArgResult<std::optional<catalog::CollectionCursor>> collection_cursor_input(const nlohmann::json& input) {
  // Callers have already read a required argument by now, which proves that the input is an
  // object.
  auto found = input.find("after");
  if (found == input.end() || found->is_null()) return std::optional<catalog::CollectionCursor>{};
  if (!found->is_object()) return std::unexpected(invalid("after must be an object"));
  auto position = found->find("position");
  if (position == found->end() || !position->is_number_integer()) {
    return std::unexpected(invalid("after.position must be an integer"));
  }
  // A negative position has the right type but can't belong to a row, so it gets the catalog's
  // cursor refusal instead of a type message.
  if (position->get<std::int64_t>() < 0) {
    return std::unexpected(refused(db::DbErrorCode::InvalidCollectionCursor));
  }
  // Read from inside the cursor object, so a refusal names assetId without the "after." prefix.
  COMMAND_TRY(asset, required_uuid_input(*found, "assetId"));
  return std::optional<catalog::CollectionCursor>{catalog::CollectionCursor{position->get<std::int64_t>(), *asset}};
}

// Serves one page of a collection. The cursor is read after the limit, so a request with both
// wrong is refused for its page size.
CommandResult collection_assets_command(const CommandCall& call) {
  COMMAND_TRY(pool, space_pool(call));
  COMMAND_TRY(collection, required_uuid_input(call.input, "collectionId"));
  COMMAND_TRY(limit, optional_u16_input(call.input, "limit"));
  // The limit is optional only to the reader: here it must be given and lie in 1 through 500.
  // Absent, 0 and 501 all get the page size refusal. The presence test has to come first, as the
  // others read the value.
  if (!*limit || **limit == 0 || **limit > 500) {
    return std::unexpected(refused(db::DbErrorCode::InvalidCollectionPageSize));
  }
  COMMAND_TRY(after, collection_cursor_input(call.input));
  COMMAND_TRY(page,
              from_collection_catalog(catalog::collection_asset_page(**pool, call.context.space, *collection, *after, **limit)));
  // Null when the catalog gives no further cursor. A client must stop there: sent back as `after`,
  // null counts as absent and would fetch the first page again.
  nlohmann::json next = nullptr;
  if (page->next) next = ambrisa::json::write_value(*page->next);
  return nlohmann::json{{"assets", asset_summaries_value(page->assets, call.context.space)}, {"next", next}};
}

CommandResult create_collection_command(const CommandCall& call) {
  COMMAND_TRY(pool, space_pool(call));
  COMMAND_TRY(title, collection_title_input(call.input));
  COMMAND_TRY(id, from_collection_catalog(catalog::insert_collection(**pool, call.context.space, *title)));
  return nlohmann::json(id->to_string());
}

// A revision that no longer matches comes back from the catalog as a conflict, which
// collection_failure keeps apart from the other errors so the client can reload and retry.
CommandResult rename_collection_command(const CommandCall& call) {
  COMMAND_TRY(pool, space_pool(call));
  COMMAND_TRY(collection, required_uuid_input(call.input, "collectionId"));
  COMMAND_TRY(title, collection_title_input(call.input));
  COMMAND_TRY(expected, expected_revision_input(call.input));
  return catalog_value(catalog::retitle_collection(**pool, call.context.space, *collection, *title, *expected));
}

CommandResult delete_collection_command(const CommandCall& call) {
  COMMAND_TRY(pool, space_pool(call));
  COMMAND_TRY(collection, required_uuid_input(call.input, "collectionId"));
  COMMAND_TRY(expected, expected_revision_input(call.input));
  return catalog_value(catalog::remove_collection(**pool, call.context.space, *collection, *expected));
}

// Shared body of the three membership changes. Change is the catalog function, which must accept
// pool, space, collection, ids and expected revision in this order; ids_key names the array in the
// input and in its refusals.
template <auto Change>
CommandResult collection_members_command(const CommandCall& call, std::string_view ids_key) {
  COMMAND_TRY(pool, space_pool(call));
  COMMAND_TRY(collection, required_uuid_input(call.input, "collectionId"));
  COMMAND_TRY(ids, member_ids_input(call.input, ids_key));
  COMMAND_TRY(expected, expected_revision_input(call.input));
  return catalog_value(Change(**pool, call.context.space, *collection, *ids, *expected));
}

CommandResult add_assets_to_collection_command(const CommandCall& call) {
  return collection_members_command<catalog::add_collection_members>(call, "assetIds");
}
CommandResult remove_assets_from_collection_command(const CommandCall& call) {
  return collection_members_command<catalog::remove_collection_members>(call, "assetIds");
}
// Uses its own key, because here the sequence of the ids is the request itself.
CommandResult reorder_collection_command(const CommandCall& call) {
  return collection_members_command<catalog::reorder_collection_members>(call, "orderedAssetIds");
}

// The stack reads take no spaceId, unlike the collection commands: they go straight to the pool
// and use the context's space.
CommandResult stacks_command(const CommandCall& call) {
  COMMAND_TRY(pool, command_pool(call.context));
  return catalog_value(catalog::list_stacks(**pool, call.context.space));
}

CommandResult stack_assets_command(const CommandCall& call) {
  COMMAND_TRY(stack, required_uuid_input(call.input, "stackId"));
  COMMAND_TRY(pool, command_pool(call.context));
  // Uses from_catalog and not from_collection_catalog, so a failure here does not go through the
  // collection error mapping.
  COMMAND_TRY(assets, from_catalog(catalog::stack_assets(**pool, call.context.space, *stack)));
  return asset_summaries_value(*assets, call.context.space);
}

constexpr Operation kCollectionOperations[] = {
    {"collections", kServerOnly, collections_command},
    {"collection_assets", kServerOnly, collection_assets_command},
    {"create_collection", kServerOnly, create_collection_command},
    {"rename_collection", kServerOnly, rename_collection_command},
    {"delete_collection", kServerOnly, delete_collection_command},
    {"add_assets_to_collection", kServerOnly, add_assets_to_collection_command},
    {"remove_assets_from_collection", kServerOnly, remove_assets_from_collection_command},
    {"reorder_collection", kServerOnly, reorder_collection_command},
    {"stacks", kServerOnly, stacks_command},
    {"stack_assets", kServerOnly, stack_assets_command},
};

}  // namespace

Family collections_family() { return {"collections", kCollectionOperations}; }

}  // namespace ambrisa::commands
