#pragma once

// Argument readers that word a failure the way the calling program does. The
// server names the key ("assetId must be a UUID", "assetId is required"). The
// desktop's IPC layer names the command and the key for a missing argument or
// one of the wrong JSON type, and a UUID text that does not parse fails with
// the UUID reader's own message ("invalid character: found `x` at 3").
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ambrisa/commands/args.hpp"
#include "ambrisa/commands/commands.hpp"

namespace ambrisa::commands {

// The UUID reader's message for a text that is not a UUID in any of its four
// forms: a bad character (with its zero-based byte position), a wrong length,
// a wrong number of groups or a group of the wrong length.
std::string uuid_reader_message(std::string_view text);

ArgResult<std::optional<platform::Uuid>> optional_uuid_arg(const CommandCall& call, std::string_view key);
ArgResult<platform::Uuid> required_uuid_arg(const CommandCall& call, std::string_view key);
ArgResult<std::optional<std::string>> optional_string_arg(const CommandCall& call, std::string_view key);
ArgResult<std::string> required_string_arg(const CommandCall& call, std::string_view key);
ArgResult<std::optional<bool>> optional_bool_arg(const CommandCall& call, std::string_view key);
ArgResult<bool> required_bool_arg(const CommandCall& call, std::string_view key);
ArgResult<std::optional<std::uint8_t>> optional_u8_arg(const CommandCall& call, std::string_view key);
ArgResult<std::optional<std::uint16_t>> optional_u16_arg(const CommandCall& call, std::string_view key);
ArgResult<std::uint16_t> required_u16_arg(const CommandCall& call, std::string_view key);
ArgResult<std::optional<InstantMicros>> optional_rfc3339_arg(const CommandCall& call, std::string_view key);

// assetIds: the server takes 1 to 1000 UUID texts (its own messages); the
// desktop takes any array of strings, each parsed in order, and leaves the
// count to the operation.
ArgResult<std::vector<platform::Uuid>> asset_ids_arg(const CommandCall& call);

}  // namespace ambrisa::commands
