/*
 * Runs one named operation from the command families for an HTTP request. The route reads the JSON
 * body, looks the name up among the server program's operations, builds a command context from the
 * server's state and hands the blocking work to the blocking pool. A body error is returned as it
 * comes; an unknown name and a failed operation go through the server error mapping.
 */
#include "http/command_route.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ambrisa/tessit/branches/curation_branch.hpp"
#include "http/json_body.hpp"
#include "startup/log.hpp"
#include "http/server_error.hpp"

namespace corbrin {

namespace asio = boost::asio;
namespace commands = ambrisa::commands;

namespace {

// The server's curation runtime as the commands see a curation provider;
// none without the runtime.
commands::LocalCurationProvider server_curation(std::shared_ptr<const ambrisa::tessit::CurationRuntime> runtime) {
  // Without a runtime the provider stays empty instead of becoming a function that would call
  // through a null pointer.
  if (!runtime) return {};
  return [runtime]() -> std::expected<std::shared_ptr<ambrisa::ml::CurationProvider>, std::string> {
    return runtime->provider();
  };
}

}  // namespace

// The catalog pool is passed as a pointer into the state, null without a catalog, so the context
// must not outlive the state.
commands::CommandContext command_context(const ServerState& state) {
  return commands::CommandContext{
      .catalog = state.catalog ? &state.catalog->pool() : nullptr,
      .space = state.space,
      .library_context = state.library_context,
      .semantic_runtime = state.semantic_runtime,
      .ocr_model = state.ocr_model,
      .face_identity_grouping = state.face_identity_grouping,
      .log_line = [](const std::string& line) { log_line("corbrin " + line); },
      .job_queue_changed = {},
      .backup_root = state.backup_root,
      .database_url = state.database_url,
      // The phone sync host is not part of this build: it never serves, and
      // a configured one carries the start-up's reason.
      .mobile_sync = {.available = false, .endpoint = std::nullopt, .error = state.sync_unavailable_message, .host = {}},
      .local_curation = server_curation(state.local_ai_services),
      .places = {},
  };
}

asio::awaitable<HttpResponse> execute_command_route(RouteContext& context) {
  auto body = read_json_value(context.request);
  if (!body) co_return std::move(body.error());
  const auto operation = context.params.find("operation");
  const std::string name = operation == context.params.end() ? std::string() : operation->second;
  const commands::Operation* found = commands::find_operation(name, commands::Program::server);
  if (!found) co_return server_error_response(server_errors::UnknownOperation{name});
  const commands::CommandContext command = command_context(context.state);
  nlohmann::json input = std::move(*body);
  // The operation's statements block, so it runs on the blocking pool.
  commands::CommandResult result = co_await asio::co_spawn(
      context.blocking,
      [&command, &name, &input, found]() -> asio::awaitable<commands::CommandResult> {
        // The captured references stay valid because the route's own frame, which holds them, is
        // suspended until this call ends.
        co_return found->run(commands::CommandCall{command, name, input, commands::Program::server});
      },
      asio::use_awaitable);
  if (!result) co_return server_error_response(server_error_of(std::move(result.error())));
  // Bytes that are not valid UTF-8 are replaced in the output; the strict handler would throw
  // here.
  co_return json_response(200, result->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace corbrin
