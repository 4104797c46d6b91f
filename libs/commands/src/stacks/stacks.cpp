// Stack creation as both programs run it.
#include "ambrisa/commands/organise.hpp"
#include "common/families.hpp"
#include "common/operation_support.hpp"

namespace ambrisa::commands {

// Takes ids that are already parsed and passes them to the catalog under the context's space. It
// puts no bound on their number itself: the 1 to 1000 limit belongs to stack_asset_ids, which the
// JSON handler runs first.
Outcome<Uuid> create_stack_operation(const CommandContext& context, const Uuid& primary_asset_id,
                                     const std::vector<Uuid>& asset_ids) {
  // The first star on pool below unwraps the result, the second reaches the pool itself.
  COMMAND_TRY(pool, command_pool(context));
  return from_catalog(catalog::create_stack(**pool, context.space, primary_asset_id, asset_ids));
}

}  // namespace ambrisa::commands

namespace ambrisa::commands {
namespace {

// assetIds: an array of 1 to 1000 UUID texts, read directly.
ArgResult<std::vector<Uuid>> stack_asset_ids(const nlohmann::json& input) {
  // Stays null when the input is no object, the member is absent or it is not an array, so these
  // three cases share one message.
  const nlohmann::json* ids = nullptr;
  if (input.is_object()) {
    if (auto member = input.find("assetIds"); member != input.end() && member->is_array()) ids = &*member;
  }
  if (ids == nullptr) return std::unexpected(command_errors::InvalidRequest{"assetIds must be an array"});
  // Both ends are inclusive: 1 and 1000 pass, 0 and 1001 fail. The size is tested before any
  // element is parsed.
  if (ids->empty() || ids->size() > 1000) {
    return std::unexpected(command_errors::InvalidRequest{"assetIds must contain 1 through 1000 items"});
  }
  // Keeps the caller's order and any duplicates.
  std::vector<Uuid> out;
  for (const auto& element : *ids) {
    std::optional<Uuid> id;
    if (element.is_string()) {
      if (auto parsed = Uuid::parse(element.get<std::string>())) id = *parsed;
    }
    // A non-string and an unparsable text both leave id empty, and the first such element rejects
    // the whole list.
    if (!id) return std::unexpected(command_errors::InvalidRequest{"assetIds must contain UUIDs"});
    out.push_back(*id);
  }
  return out;
}

// Reads primaryAssetId before assetIds, so when both are bad the caller hears about the first.
// Whether the primary is among the ids is not compared here.
CommandResult create_stack_command(const CommandCall& call) {
  COMMAND_TRY(primary, required_uuid_input(call.input, "primaryAssetId"));
  COMMAND_TRY(ids, stack_asset_ids(call.input));
  COMMAND_TRY(stack, create_stack_operation(call.context, *primary, *ids));
  return nlohmann::json(stack->to_string());
}

CommandResult delete_stack_command(const CommandCall& call) {
  COMMAND_TRY(stack, required_uuid_input(call.input, "stackId"));
  COMMAND_TRY(pool, command_pool(call.context));
  COMMAND_TRY(deleted, from_catalog(catalog::delete_stack(**pool, call.context.space, *stack)));
  return nlohmann::json(*deleted);
}

// Both ids are read before the pool is requested, so malformed input is reported even when no pool
// can be had.
CommandResult set_stack_primary_command(const CommandCall& call) {
  COMMAND_TRY(stack, required_uuid_input(call.input, "stackId"));
  COMMAND_TRY(asset, required_uuid_input(call.input, "assetId"));
  COMMAND_TRY(pool, command_pool(call.context));
  COMMAND_TRY(updated, from_catalog(catalog::set_stack_primary(**pool, call.context.space, *stack, *asset)));
  return nlohmann::json(*updated);
}

// The server's stack writes; the desktop has handlers of its own.
constexpr Operation kStackOperations[] = {
    {"create_stack", kServerOnly, create_stack_command},
    {"delete_stack", kServerOnly, delete_stack_command},
    {"set_stack_primary", kServerOnly, set_stack_primary_command},
};

}  // namespace

// The table has static storage, so it outlives the Family returned here.
Family stacks_family() { return {"stacks", kStackOperations}; }

}  // namespace ambrisa::commands
