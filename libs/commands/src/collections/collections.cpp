// The checks the collection commands make before the catalog work.
#include "ambrisa/commands/organise.hpp"
#include "common/operation_support.hpp"

namespace ambrisa::commands {

Outcome<void> require_active_space(const CommandContext& context, const Uuid& requested) {
  if (requested != context.space) {
    return std::unexpected(command_errors::InvalidRequest{"requested space does not match the active desktop space"});
  }
  return {};
}

Outcome<void> check_collection_batch_length(std::size_t entries) {
  if (entries > 1000) return std::unexpected(catalog_failure(db::DbError(db::DbErrorCode::CollectionBatchTooLarge)));
  return {};
}

}  // namespace ambrisa::commands
