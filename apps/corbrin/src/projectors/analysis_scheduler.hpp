#pragma once

// The server's analysis scheduler for the "workstation" placement: workers on
// other machines claim the analysis jobs, so the server itself looks for
// pictures whose semantic embedding or pet analysis is missing and queues
// their jobs, in passes 15 seconds apart. The queue's de-duplication makes a
// repeated offer harmless.
#include <expected>
#include <filesystem>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "ambrisa/db/pool.hpp"
#include "ambrisa/platform/uuid.hpp"
#include "startup/server_state.hpp"

namespace corbrin {

// Registers the semantic profile from the installed SigLIP2 receipt and
// queues analyze_semantic_asset for up to 100 candidates. The error is the
// text written after "corbrin semantic planner: ".
std::expected<void, std::string> plan_semantic_backfill(const ambrisa::db::Pool& pool,
                                                        const ambrisa::platform::Uuid& space,
                                                        const std::filesystem::path& runtime_root);

// Registers the pet detector and identity profiles from the pet receipt and
// queues analyze_pet_asset for up to 100 candidates.
std::expected<void, std::string> plan_pet_backfill(const ambrisa::db::Pool& pool, const ambrisa::platform::Uuid& space,
                                                   const std::filesystem::path& runtime_root);

// One pass: both planners, each failure written as one line.
void run_analysis_pass(const ambrisa::db::Pool& pool, const ambrisa::platform::Uuid& space,
                       const std::filesystem::path& runtime_root);

// Spawns the pass loop for the life of the process.
void start_analysis_scheduler(boost::asio::any_io_executor io, boost::asio::any_io_executor blocking,
                              const ServerState& state);

}  // namespace corbrin
