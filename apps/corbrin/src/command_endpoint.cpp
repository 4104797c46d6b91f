#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bearer.hpp"
#include "command_family.hpp"
#include "json_body.hpp"

namespace corbrin {

namespace asio = boost::asio;

std::expected<const ambrisa::db::Pool*, ServerError> command_pool(const ServerState& state) {
  if (!state.catalog) return std::unexpected(server_errors::Catalog{"the catalog is not open"});
  return &state.catalog->pool();
}

CommandResult run_command_chain(const CommandCall& call) {
  using Family = FamilyOutcome (*)(const CommandCall&);
  static constexpr Family kFamilies[] = {run_catalog_commands, run_library_commands, run_collection_commands,
                                         run_asset_state_commands};
  for (Family family : kFamilies) {
    if (FamilyOutcome outcome = family(call)) return std::move(*outcome);
  }
  return std::unexpected(server_errors::UnknownOperation{std::string(call.operation)});
}

asio::awaitable<HttpResponse> execute_command_route(RouteContext& context) {
  auto body = read_json_value(context.request);
  if (!body) co_return std::move(body.error());
  if (!request_has_bearer(context.request.headers, context.state.api_token)) {
    co_return server_error_response(server_errors::Unauthorized{});
  }
  const auto operation = context.params.find("operation");
  const std::string name = operation == context.params.end() ? std::string() : operation->second;
  const ServerState& state = context.state;
  nlohmann::json input = std::move(*body);
  CommandResult result = co_await asio::co_spawn(
      context.blocking,
      [&state, &name, &input]() -> asio::awaitable<CommandResult> {
        co_return run_command_chain(CommandCall{state, name, input});
      },
      asio::use_awaitable);
  if (!result) co_return server_error_response(std::move(result.error()));
  co_return json_response(200, result->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace corbrin
