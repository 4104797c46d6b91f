// The catalog family: batch undo.
#include "command_args.hpp"
#include "command_batch_query.hpp"
#include "command_family.hpp"

namespace corbrin {
namespace {

CommandResult undo_batch_asset_state_command(const CommandCall& call) {
  auto operation_id = required_uuid_input(call.input, "operationId");
  if (!operation_id) return std::unexpected(std::move(operation_id.error()));
  auto pool = command_pool(call.state);
  if (!pool) return std::unexpected(std::move(pool.error()));
  auto result = undo_batch_asset_state(**pool, call.state.space, *operation_id);
  if (!result) return std::unexpected(catalog_failure(result.error()));
  return nlohmann::json{{"operationId", result->operation_id.to_string()},
                        {"restoredCount", result->restored_count},
                        {"conflictedCount", result->conflicted_count}};
}

constexpr NamedOperation kCatalogOperations[] = {
    {"undo_batch_asset_state", undo_batch_asset_state_command},
};

}  // namespace

const NamedOperation* run_catalog_commands(std::string_view operation) {
  return find_operation(kCatalogOperations, operation);
}

}  // namespace corbrin
