#pragma once

// The command endpoint's operation families. A family looks at the operation
// name alone to decide whether it is one of its own; only then does it read
// the input. Families run on the blocking pool (their catalog statements block).
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ambrisa/db/error.hpp"
#include "ambrisa/library/errors.hpp"
#include "router.hpp"
#include "server_error.hpp"
#include "server_state.hpp"

namespace corbrin {

// The reply of an operation that ran: its JSON value, or the failure.
using CommandResult = std::expected<nlohmann::json, ServerError>;

struct CommandCall {
  const ServerState& state;
  std::string_view operation;
  const nlohmann::json& input;
};

// One operation of a family's table.
struct NamedOperation {
  std::string_view name;
  CommandResult (*run)(const CommandCall&);
};

// The four families in the order the endpoint tries them. Each answers, from
// the name alone (exact, case-sensitive, whole name), its operation of that
// name, or none to decline; nothing of the input is read before the match.
const NamedOperation* run_catalog_commands(std::string_view operation);
const NamedOperation* run_library_commands(std::string_view operation);
const NamedOperation* run_collection_commands(std::string_view operation);
const NamedOperation* run_asset_state_commands(std::string_view operation);

template <std::size_t N>
const NamedOperation* find_operation(const NamedOperation (&table)[N], std::string_view name) {
  for (const NamedOperation& operation : table) {
    if (operation.name == name) return &operation;
  }
  return nullptr;
}

// The operation of the first family that knows the name; none when all decline.
const NamedOperation* find_command(std::string_view operation);

// Runs the named operation, or answers unknown_operation.
CommandResult run_command_chain(const CommandCall& call);

// POST /ambrisa-api/v1/commands/{operation}: body, token, then the chain.
boost::asio::awaitable<HttpResponse> execute_command_route(RouteContext& context);

// The mapping of the layers' failures: the detail goes to the log only.
inline ServerError catalog_failure(const ambrisa::db::DbError& error) {
  return server_errors::Catalog{error.message()};
}
inline ServerError library_failure(const ambrisa::library::LibraryError& error) {
  return server_errors::Library{ambrisa::library::format_library_error(error)};
}

// The catalog pool of the state, or the catalog failure of a server without one.
std::expected<const ambrisa::db::Pool*, ServerError> command_pool(const ServerState& state);

}  // namespace corbrin
