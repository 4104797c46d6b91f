/*
 * Carries a command request from HTTP to the operation that handles it. The route parses the body,
 * checks the bearer token, looks the name up across the families and runs the match on the
 * blocking pool, then turns its value or error into a response. run_command_chain does the same
 * lookup and call directly, for a caller that already has a CommandCall.
 */
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bearer.hpp"
#include "command_family.hpp"
#include "json_body.hpp"

namespace corbrin {

namespace asio = boost::asio;

// The pointer refers into state.catalog, so it must not outlive the state.
std::expected<const ambrisa::db::Pool*, ServerError> command_pool(const ServerState& state) {
  if (!state.catalog) return std::unexpected(server_errors::Catalog{"the catalog is not open"});
  return &state.catalog->pool();
}

const NamedOperation* find_command(std::string_view operation) {
  using Family = const NamedOperation* (*)(std::string_view);
  static constexpr Family kFamilies[] = {run_catalog_commands, run_library_commands, run_collection_commands,
                                         run_asset_state_commands};
  for (Family family : kFamilies) {
    if (const NamedOperation* found = family(operation)) return found;
  }
  return nullptr;
}

CommandResult run_command_chain(const CommandCall& call) {
  const NamedOperation* operation = find_command(call.operation);
  if (!operation) return std::unexpected(server_errors::UnknownOperation{std::string(call.operation)});
  return operation->run(call);
}

asio::awaitable<HttpResponse> execute_command_route(RouteContext& context) {
  // Parsing comes before the token check, so a malformed body gets its own error even when the
  // token is missing.
  auto body = read_json_value(context.request);
  if (!body) co_return std::move(body.error());
  if (!request_has_bearer(context.request.headers, context.state.api_token)) {
    co_return server_error_response(server_errors::Unauthorized{});
  }
  const auto operation = context.params.find("operation");
  const std::string name = operation == context.params.end() ? std::string() : operation->second;
  // Looked up before anything is handed to the blocking pool, so an unknown name costs no slot
  // there.
  const NamedOperation* found = find_command(name);
  if (!found) co_return server_error_response(server_errors::UnknownOperation{name});
  const ServerState& state = context.state;
  nlohmann::json input = std::move(*body);
  // The operation's statements block, so it runs on the blocking pool.
  CommandResult result = co_await asio::co_spawn(
      context.blocking,
      [&state, &name, &input, found]() -> asio::awaitable<CommandResult> {
        // CommandCall holds references to locals of this coroutine. They stay alive because the
        // route is suspended on the co_await until the operation ends.
        co_return found->run(CommandCall{state, name, input});
      },
      asio::use_awaitable);
  if (!result) co_return server_error_response(std::move(result.error()));
  // Invalid UTF-8 in a value is written as the replacement character; the default handler would
  // throw here.
  co_return json_response(200, result->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace corbrin
