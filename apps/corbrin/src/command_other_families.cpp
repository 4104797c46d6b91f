// The collection family, whose operations are not part of this build yet: it
// declines every name, so the endpoint answers unknown_operation for them.
#include "command_family.hpp"

namespace corbrin {

const NamedOperation* run_collection_commands(std::string_view) { return nullptr; }

}  // namespace corbrin
