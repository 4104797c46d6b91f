#pragma once

// Rename, move and copy of an asset's original, and the recoverable trash: the
// server's side (argument reading, the source's library, the JSON answer); the
// journal and the disk work are the library layer's.
#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "ambrisa/db/pool.hpp"
#include "ambrisa/library/file_operations.hpp"
#include "ambrisa/platform/uuid.hpp"
#include "common/operation_support.hpp"

namespace ambrisa::commands {

// The library of the asset's source at exactly this relative path, within the
// space; anything but one match is "the Asset source is missing or ambiguous".
std::expected<ambrisa::platform::Uuid, CommandError> resolve_source_library(const ambrisa::db::Pool& pool,
                                                                           const ambrisa::platform::Uuid& asset_id,
                                                                           const ambrisa::platform::Uuid& space_id,
                                                                           const std::string& source_relative_path);

// The journal record as the command API answers it.
nlohmann::json file_operation_value(const ambrisa::library::FileOperation& operation);

CommandResult rename_asset_command(const CommandCall& call);
CommandResult move_asset_command(const CommandCall& call);
CommandResult copy_asset_command(const CommandCall& call);
CommandResult recoverably_trash_asset_command(const CommandCall& call);
CommandResult recoverably_trash_assets_command(const CommandCall& call);
CommandResult restore_recoverably_trashed_asset_command(const CommandCall& call);
CommandResult undo_file_operation_command(const CommandCall& call);
CommandResult file_operations_command(const CommandCall& call);
CommandResult thumbnail_cache_summary_command(const CommandCall& call);
CommandResult recoverable_trash_summary_command(const CommandCall& call);

}  // namespace ambrisa::commands
