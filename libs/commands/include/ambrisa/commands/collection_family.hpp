#pragma once

// The server's collection family: album, tag and smart-album listings, asset
// pages of albums, tags, smart albums and ad-hoc filters, and (as their
// operations land) map points, memories, similar photos, duplicates, jobs,
// file operations, the thumbnail cache and the trash summary. Its table holds
// 26 names. An entry either runs the family's own function or answers with
// the server's operation of the same name from its domain's family (jobs,
// files, ...); a name that no family serves yet is declined like any other,
// so the endpoint answers "unsupported operation: <name>".
#include <optional>
#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ambrisa/commands/commands.hpp"

namespace ambrisa::commands {

struct CollectionFamilyEntry {
  std::string_view name;
  // None when the operation lives in its domain's family.
  CommandResult (*run)(const CommandCall&) = nullptr;
};

// The family's table, in its fixed order.
std::span<const CollectionFamilyEntry> collection_family_table();

// The function that answers the entry on the server, or none while no family serves it.
CommandResult (*collection_entry_runner(const CollectionFamilyEntry& entry))(const CommandCall&);

// Runs the operation of that exact name; none (declined, nothing read) when
// the family does not serve it.
std::optional<CommandResult> run_collection_commands(const CommandContext& context, std::string_view name,
                                                     const nlohmann::json& input);

}  // namespace ambrisa::commands
