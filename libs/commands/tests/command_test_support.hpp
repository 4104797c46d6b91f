#pragma once

// What the command tests share: the text a caller of a failed operation reads.
#include <string>

#include "ambrisa/commands/commands.hpp"

namespace ambrisa::commands {

// The message the desktop shows: the detail of a catalog or library failure,
// the message of any other; empty for a success.
inline std::string message_of(const CommandResult& reply) {
  if (reply) return "";
  const CommandErrorText text = describe_command_error(reply.error());
  return text.log_detail ? *text.log_detail : text.message;
}

}  // namespace ambrisa::commands
