// The recoverable trash of originals and its restore.
#include <string>
#include <vector>

#include "ambrisa/json/json.hpp"
#include "ambrisa/commands/args.hpp"
#include "ambrisa/db/catalog/file_operation_summaries.hpp"
#include "common/operation_support.hpp"
#include "files/file_ops.hpp"

namespace ambrisa::commands {

// One element of the assets list of recoverably_trash_assets.
struct RecoverableTrashRequest {
  // Kept as text: the list is read first, and the handler then parses the id itself and answers a
  // bad one with its own message.
  std::string asset_id;
  std::string source_relative_path;
};

// Lets trash_list_input read the assets array straight into RecoverableTrashRequest values, with
// the JSON keys named here.
inline const auto& describe(ambrisa::json::Tag<RecoverableTrashRequest>) {
  namespace json = ambrisa::json;
  static const auto d = json::record<RecoverableTrashRequest>(
      "RecoverableTrashRequest", json::lenient, json::field("assetId", &RecoverableTrashRequest::asset_id),
      json::field("sourceRelativePath", &RecoverableTrashRequest::source_relative_path));
  return d;
}

namespace {

using ambrisa::platform::Uuid;

// The refusal in trash_list_input spells this number out in its text, so the two have to change
// together.
constexpr std::size_t kMaxTrashRequests = 500;


// Refuses in stages, each with its own message: no assets key, a value that does not read as a
// list of requests, then a count outside the limits. Lists of 1 and 500 entries pass; 0 and 501 do
// not.
ArgResult<std::vector<RecoverableTrashRequest>> trash_list_input(const nlohmann::json& input) {
  if (!input.is_object() || !input.contains("assets")) {
    return std::unexpected(command_errors::InvalidRequest{"assets is required"});
  }
  auto requests = ambrisa::json::read_value<std::vector<RecoverableTrashRequest>>(input.at("assets"));
  if (!requests) return std::unexpected(command_errors::InvalidRequest{"assets are invalid: " + requests.error().message});
  if (requests->empty() || requests->size() > kMaxTrashRequests) {
    return std::unexpected(command_errors::InvalidRequest{"recoverable Trash accepts between 1 and 500 Assets"});
  }
  // The move is explicit because *requests is not the name of a local variable, so a plain return
  // would copy the vector.
  return std::move(*requests);
}

}  // namespace

// The client names no target here, so failures go straight to library_failure, without the
// bad-target and conflict mapping that rename, move and copy use.
CommandResult recoverably_trash_asset_command(const CommandCall& call) {
  COMMAND_TRY(asset_id, required_uuid_input(call.input, "assetId"));
  COMMAND_TRY(source, required_string_input(call.input, "sourceRelativePath"));
  COMMAND_TRY(pool, command_pool(call.context));
  COMMAND_TRY(library_id, resolve_source_library(**pool, *asset_id, call.context.space, *source));
  auto operation =
      ambrisa::library::recoverably_trash_original(**pool, call.context.space, *library_id, *asset_id, *source);
  if (!operation) return std::unexpected(library_failure(operation.error()));
  return file_operation_value(*operation);
}

// The first element that fails to parse or resolve ends the command, and the library call is never
// reached. Duplicates in the list are passed on as they come.
CommandResult recoverably_trash_assets_command(const CommandCall& call) {
  COMMAND_TRY(requests, trash_list_input(call.input));
  COMMAND_TRY(pool, command_pool(call.context));
  // Every element is checked and resolved before anything is trashed.
  std::vector<ambrisa::library::RecoverableTrashItem> items;
  items.reserve(requests->size());
  for (auto& request : *requests) {
    auto asset_id = Uuid::parse(request.asset_id);
    if (!asset_id) return std::unexpected(command_errors::InvalidRequest{"assetId must be a UUID"});
    auto library_id = resolve_source_library(**pool, *asset_id, call.context.space, request.source_relative_path);
    if (!library_id) {
      // The desktop names the item as one of a selection.
      if (call.program == Program::desktop &&
          std::holds_alternative<command_errors::InvalidRequest>(library_id.error())) {
        return std::unexpected(command_errors::InvalidRequest{"a selected Asset source is missing or ambiguous"});
      }
      return std::unexpected(std::move(library_id.error()));
    }
    // The path is moved out only now, after the lookup above has used it.
    items.push_back({std::move(request.source_relative_path), *asset_id, *library_id});
  }
  auto operations = ambrisa::library::recoverably_trash_originals(**pool, call.context.space, items);
  if (!operations) return std::unexpected(library_failure(operations.error()));
  nlohmann::json answer = nlohmann::json::array();
  for (const auto& operation : *operations) answer.push_back(file_operation_value(operation));
  return answer;
}

CommandResult restore_recoverably_trashed_asset_command(const CommandCall& call) {
  COMMAND_TRY(asset_id, required_uuid_input(call.input, "assetId"));
  COMMAND_TRY(pool, command_pool(call.context));
  auto operation = ambrisa::library::restore_recoverably_trashed_original(**pool, call.context.space, *asset_id);
  if (!operation) return std::unexpected(library_failure(operation.error()));
  // An empty optional is not an error: the library simply had no operation to return. Only then
  // does it matter which program is calling.
  if (*operation) return file_operation_value(**operation);
  if (call.program == Program::server) return nlohmann::json(nullptr);
  // The desktop also restores an asset that was only marked trashed: no file moved, so the reply is null.
  auto cleared = clear_asset_trashed_mark(**pool, call.context.space, *asset_id);
  if (!cleared) return std::unexpected(catalog_failure(cleared.error()));
  // Clearing one asset's mark should count 1. A count of 0 means there was no mark to clear, which
  // is answered as the client's mistake and not as a catalog failure.
  if (*cleared != 1) return std::unexpected(command_errors::InvalidRequest{"the Asset is not in recoverable Trash"});
  return nlohmann::json(nullptr);
}

// Restore starts from an asset; this one names the journal operation itself, and answers with the
// record the library returns.
CommandResult undo_file_operation_command(const CommandCall& call) {
  COMMAND_TRY(operation_id, required_uuid_input(call.input, "operationId"));
  COMMAND_TRY(pool, command_pool(call.context));
  auto operation = ambrisa::library::revert_file_operation(**pool, call.context.space, *operation_id);
  if (!operation) return std::unexpected(library_failure(operation.error()));
  return file_operation_value(*operation);
}

}  // namespace ambrisa::commands
