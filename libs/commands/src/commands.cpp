/*
 * Registers the command families and runs an operation by name for one program. Both run functions
 * look the name up through find_operation, which walks the families in order and skips forms the
 * program may not use. An unknown name and one not exposed to the program get the same error.
 */
#include "ambrisa/commands/commands.hpp"

#include <array>

#include "common/families.hpp"

namespace ambrisa::commands {

std::span<const Family> command_families() {
  // Built once on first use and kept for the whole run, so the operation pointers that
  // find_operation returns stay usable.
  static const std::array kFamilies = {timeline_family(), sources_family(), review_family(), albums_family(),
                                       tags_family(),     people_family(),  pets_family(),   files_family(),
                                       search_family(),   status_family(),  jobs_family(),     memories_family(),
                                       curation_family(), places_family(),  catalog_family(),  collection_family(),
                                       stacks_family(),   collections_family(), media_groups_family()};
  return kFamilies;
}

// The first exposed match wins, so the family order decides between two forms open to the same
// program.
const Operation* find_operation(std::string_view name, Program program) {
  for (const Family& family : command_families()) {
    for (const Operation& operation : family.operations) {
      // A name may stand twice when each program has its own form of it.
      if (operation.name == name && operation.exposure.exposed_by(program)) return &operation;
    }
  }
  return nullptr;
}

CommandResult run_operation(const CommandContext& context, std::string_view name, const nlohmann::json& input,
                            Program program) {
  const Operation* operation = find_operation(name, program);
  if (!operation) return std::unexpected(command_errors::UnknownOperation{std::string(name)});
  return operation->run(CommandCall{context, name, input, program});
}

CommandTextResult run_operation_text(const CommandContext& context, std::string_view name,
                                     const nlohmann::json& input, Program program) {
  const Operation* operation = find_operation(name, program);
  if (!operation) return std::unexpected(command_errors::UnknownOperation{std::string(name)});
  const CommandCall call{context, name, input, program};
  // An operation with its own text form skips the JSON value entirely; the others are run normally
  // and dumped.
  if (operation->run_text) return operation->run_text(call);
  CommandResult reply = operation->run(call);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return reply->dump();
}

}  // namespace ambrisa::commands
