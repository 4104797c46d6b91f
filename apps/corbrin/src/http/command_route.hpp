#pragma once

// POST /ambrisa-api/v1/commands/{operation}: the body, the token, then the
// server's operation of that name from the command families.
#include <boost/asio/awaitable.hpp>

#include "ambrisa/commands/commands.hpp"
#include "http/router.hpp"

namespace corbrin {

// The command context of the server's state: its pool, Space, library layer
// and runtimes; lines an operation logs start with "corbrin ".
ambrisa::commands::CommandContext command_context(const ServerState& state);

boost::asio::awaitable<HttpResponse> execute_command_route(RouteContext& context);

}  // namespace corbrin
