#pragma once

// Read-only reports on the space: the people authority's revision, the
// registered compute workers and the progress of the word-search index.
#include "common/operation_support.hpp"

namespace ambrisa::commands {

CommandResult people_authority_revision_command(const CommandCall& call);
CommandResult compute_workers_command(const CommandCall& call);
CommandResult semantic_index_status_command(const CommandCall& call);
CommandResult video_moment_asset_status_command(const CommandCall& call);

}  // namespace ambrisa::commands
