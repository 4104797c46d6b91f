#include "review/restore.hpp"

#include <algorithm>
#include <limits>

#include "ambrisa/db/catalog/restore.hpp"
#include "ambrisa/library/file_operations.hpp"
#include "common/call_args.hpp"

namespace ambrisa::commands {
namespace {

constexpr std::size_t kMaxDesktopRestore = 500;

// The desktop first moves back originals that lie in the recoverable trash,
// one asset at a time in request order; the assets without one are taken out
// of the trash in the catalog together.
CommandResult restore_with_originals(const CommandCall& call, const db::Pool& pool,
                                     const std::vector<Uuid>& asset_ids) {
  if (asset_ids.empty() || asset_ids.size() > kMaxDesktopRestore) {
    return std::unexpected(command_errors::InvalidRequest{"Trash restore accepts between 1 and 500 Assets"});
  }
  std::uint32_t restored = 0;
  std::vector<Uuid> catalog_only;
  for (const Uuid& asset_id : asset_ids) {
    auto reverted = library::restore_recoverably_trashed_original(pool, call.context.space, asset_id);
    if (!reverted) return std::unexpected(library_failure(reverted.error()));
    if (*reverted) ++restored;
    else catalog_only.push_back(asset_id);
  }
  if (!catalog_only.empty()) {
    auto count = restore_trashed_assets(pool, call.context.space, catalog_only);
    if (!count) return std::unexpected(catalog_failure(count.error()));
    restored += *count;
  }
  return nlohmann::json(std::min<std::uint32_t>(restored, std::numeric_limits<std::uint16_t>::max()));
}

}  // namespace

CommandResult restore_assets_command(const CommandCall& call) {
  COMMAND_TRY(asset_ids, asset_ids_arg(call));
  COMMAND_TRY(pool, command_pool(call.context));
  if (call.program == Program::desktop) return restore_with_originals(call, **pool, *asset_ids);
  auto count = restore_trashed_assets(**pool, call.context.space, *asset_ids);
  if (!count) return std::unexpected(catalog_failure(count.error()));
  return nlohmann::json(*count);
}

}  // namespace ambrisa::commands
