#pragma once

// The command error of a failed catalog backup step: the check's refusal kind
// becomes the same case (invalid_request, forbidden, conflict) with its message.
#include "ambrisa/commands/error.hpp"
#include "ambrisa/runtime/server_backup_check.hpp"

namespace ambrisa::commands {

CommandError backup_failure(runtime::BackupCheckError error);

}  // namespace ambrisa::commands
