#pragma once

// The command families: every named operation of the catalog, the library and
// the analysis layers, as a transport-free function. A program hands over the
// operation's name, its JSON arguments (one value whose object members are the
// camelCase arguments; a member that is absent or null counts as not given)
// and the context; it gets back the reply's JSON value or a CommandError.
//
// Each family is a table keyed by operation name; each entry says which
// programs expose it. A lookup matches the whole name exactly (case-sensitive)
// and reads nothing of the input; an operation runs blocking catalog and file
// work, so call it off any event loop.
//
// The desktop calls an operation by name like this:
//
//   ambrisa::commands::CommandContext context{&pool, space, library_context};
//   auto reply = ambrisa::commands::run_operation(context, "timeline_page",
//                                                 nlohmann::json{{"limit", 50}},
//                                                 ambrisa::commands::Program::desktop);
//   if (!reply) { auto text = ambrisa::commands::describe_command_error(reply.error()); ... }
//
// or looks the operation up first (find_operation) to tell an unknown name
// from a failing call before it reads the arguments.
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ambrisa/commands/context.hpp"
#include "ambrisa/commands/error.hpp"

namespace ambrisa::commands {

// The reply of an operation that ran: its JSON value, or the failure.
using CommandResult = std::expected<nlohmann::json, CommandError>;

enum class Program { server, desktop };

// Which programs answer an operation.
struct Exposure {
  bool server = false;
  bool desktop = false;
  constexpr bool exposed_by(Program program) const { return program == Program::server ? server : desktop; }
};
inline constexpr Exposure kEveryProgram{true, true};
inline constexpr Exposure kServerOnly{true, false};
inline constexpr Exposure kDesktopOnly{false, true};

struct CommandCall {
  const CommandContext& context;
  std::string_view operation;
  const nlohmann::json& input;
  // The program that runs the call: its argument messages, defaults and the few steps that differ.
  Program program = Program::server;
};

// The reply of an operation that ran, as the compact text of its JSON value
// (the value's dump()), or the failure.
using CommandTextResult = std::expected<std::string, CommandError>;

// One entry of a family's table.
struct Operation {
  std::string_view name;
  Exposure exposure;
  CommandResult (*run)(const CommandCall&);
  // The same reply written straight as text, for operations with large
  // replies (asset pages); none when the text is the value's dump().
  CommandTextResult (*run_text)(const CommandCall&) = nullptr;
};

struct Family {
  std::string_view name;  // e.g. "timeline", "albums"
  std::span<const Operation> operations;
};

// Every family, in a fixed order; operation names are unique across them.
std::span<const Family> command_families();

// The operation of that exact name that `program` exposes; none otherwise.
const Operation* find_operation(std::string_view name, Program program);

// Runs the named operation, or answers unknown_operation.
CommandResult run_operation(const CommandContext& context, std::string_view name, const nlohmann::json& input,
                            Program program);
// The same call with the reply as its compact text: what a transport sends.
CommandTextResult run_operation_text(const CommandContext& context, std::string_view name,
                                     const nlohmann::json& input, Program program);

}  // namespace ambrisa::commands
