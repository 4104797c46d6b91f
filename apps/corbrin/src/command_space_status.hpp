#pragma once

// Read-only reports on the space: the people authority's revision, the
// registered compute workers and the progress of the word-search index.
#include "command_family.hpp"

namespace corbrin {

CommandResult people_authority_revision_command(const CommandCall& call);
CommandResult compute_workers_command(const CommandCall& call);
CommandResult semantic_index_status_command(const CommandCall& call);

}  // namespace corbrin
