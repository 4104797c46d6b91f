#include "review/restore.hpp"

#include "ambrisa/db/catalog/restore.hpp"

namespace ambrisa::commands {

CommandResult restore_assets_command(const CommandCall& call) {
  auto asset_ids = asset_ids_input(call.input);
  if (!asset_ids) return std::unexpected(std::move(asset_ids.error()));
  auto pool = command_pool(call.context);
  if (!pool) return std::unexpected(std::move(pool.error()));
  auto count = restore_trashed_assets(**pool, call.context.space, *asset_ids);
  if (!count) return std::unexpected(catalog_failure(count.error()));
  return nlohmann::json(*count);
}

}  // namespace ambrisa::commands
