// The curation family: exact duplicates of the space's originals.
#include "ambrisa/db/catalog/exact_duplicates.hpp"
#include "common/families.hpp"
#include "common/operation_support.hpp"

namespace ambrisa::commands {
namespace {

CommandResult exact_duplicate_groups_command(const CommandCall& call) {
  COMMAND_TRY(pool, command_pool(call.context));
  auto groups = exact_duplicate_groups(**pool, call.context.space);
  if (!groups) return std::unexpected(catalog_failure(groups.error()));
  nlohmann::json out = nlohmann::json::array();
  for (const ExactDuplicateGroup& group : *groups) {
    out.push_back({{"assetId", group.asset_id.to_string()},
                   {"blobHash", group.blob_hash.hex},
                   {"sourcePaths", group.source_paths},
                   {"byteLength", group.byte_length},
                   {"reclaimableBytes", group.reclaimable_bytes}});
  }
  return out;
}

constexpr Operation kCurationOperations[] = {
    {"exact_duplicate_groups", kEveryProgram, exact_duplicate_groups_command},
};

}  // namespace

Family curation_family() { return {"curation", kCurationOperations}; }

}  // namespace ambrisa::commands
