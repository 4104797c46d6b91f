#pragma once

// The server's analysis scheduler for the "workstation" placement: workers on
// other machines claim the analysis jobs, so the server itself looks for
// pictures whose semantic embedding, pet analysis or curation signals are
// missing and queues their jobs, in passes 15 seconds apart. The queue's de-duplication makes a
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

// Registers the curation runtime's profiles and queues analyze_curation_asset
// for up to 100 pictures whose curation results are missing or incomplete,
// then for up to 64 whose faces were skipped on the grid thumbnail (on their
// preview thumbnail). A candidate that cannot be queued is written as a line
// and skipped; the error is the text written after "corbrin curation planner: ".
std::expected<void, std::string> plan_curation_backfill(const ambrisa::db::Pool& pool,
                                                        const ambrisa::platform::Uuid& space,
                                                        const ambrisa::tessit::CurationRuntime& runtime);

// One pass: the semantic and pet planners, then the curation planner when
// the server has its curation runtime; each failure written as one line.
void run_analysis_pass(const ambrisa::db::Pool& pool, const ambrisa::platform::Uuid& space,
                       const std::filesystem::path& runtime_root,
                       const ambrisa::tessit::CurationRuntime* curation_runtime);

// Spawns the pass loop for the life of the process.
void start_analysis_scheduler(boost::asio::any_io_executor io, boost::asio::any_io_executor blocking,
                              const ServerState& state);

}  // namespace corbrin
