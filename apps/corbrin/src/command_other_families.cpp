// The families whose operations are not part of this build yet: they decline
// every name, so the endpoint answers unknown_operation for them.
#include "command_family.hpp"

namespace corbrin {

FamilyOutcome run_catalog_commands(const CommandCall&) { return std::nullopt; }
FamilyOutcome run_collection_commands(const CommandCall&) { return std::nullopt; }
FamilyOutcome run_asset_state_commands(const CommandCall&) { return std::nullopt; }

}  // namespace corbrin
