#pragma once

#include <cstdint>
#include <expected>
#include <functional>

#include "startup/runtime.hpp"
#include "startup/server_config.hpp"
#include "startup/startup_error.hpp"

namespace corbrin {

struct RunHooks {
  // Called once the listener is bound, with the bound port.
  std::function<void(std::uint16_t)> on_listening;
};

// The server's start-up and serving: reads the environment step by step,
// opens the catalog, assembles the state, builds the service, binds, and
// serves until standard input ends (host-lifetime mode) or serving fails.
std::expected<void, StartupError> run_server(const EnvLookup& env, Runtime& runtime, const RunHooks& hooks = {});

}  // namespace corbrin
