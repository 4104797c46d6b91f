#pragma once

// The local back end: the private cluster, the catalog, the space, the
// default library, the server child and the worker's configuration, started
// once, in order, with a trace line after each milestone.

#include <expected>
#include <memory>
#include <string>

#include "ambrisa/desktop/backend_location.hpp"
#include "ambrisa/desktop/shell/app_state.hpp"

namespace ambrisa::desktop::shell {

// The complete application state, or the message that ends the start. The
// worker is not started here: start_worker_supervisor does that once the
// state is registered.
std::expected<std::shared_ptr<AppState>, std::string> start_local_backend(const BackendLocation& location);

// Starts the supervisor of the worker child (kept in the state).
void start_worker_supervisor(AppState& state);

// Starts the background task of root checks, watches and rescans.
void start_local_analysis_services(AppState& state);

// Starts the direct-connection coordination loop (kept in the state).
void start_direct_connection_loop(AppState& state);

// Stops what writes into the data root besides the cluster: the background
// task, the server child, then the worker supervisor (at most 2 s). Never fails.
void stop_local_services(AppState& state);

// Exit order: stop_local_services, then the private cluster in fast mode.
// Never fails.
void stop_local_backend(AppState& state);

}  // namespace ambrisa::desktop::shell
