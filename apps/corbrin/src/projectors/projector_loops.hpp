#pragma once

// The background loops of the server that apply the results remote workers
// handed in: each runs a pass at once, then one pass every two seconds after
// the previous one ended, for as long as the runtime runs.
#include <chrono>
#include <functional>

#include <boost/asio/any_io_executor.hpp>

#include "startup/server_state.hpp"

namespace corbrin {

inline constexpr std::chrono::seconds kProjectorPause{2};

// Runs `pass` on the blocking pool, then waits `pause` on the event loop, forever.
void spawn_projector_loop(boost::asio::any_io_executor io, boost::asio::any_io_executor blocking,
                          std::function<void()> pass, std::chrono::milliseconds pause = kProjectorPause);

// The pet and curation result projectors over the state's catalog pool.
void start_result_projectors(boost::asio::any_io_executor io, boost::asio::any_io_executor blocking,
                             const ServerState& state);

}  // namespace corbrin
