#pragma once

#include "ambrisa/tessit/lanes.hpp"
#include "ambrisa/tessit/worker_error.hpp"

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <vector>

namespace ambrisa::tessit {

// One activity of a watch mode. It runs until it ends on its own (an error,
// or the interrupt for the listener) or until a stop is requested.
using WatchBranch = std::function<std::expected<void, WorkerError>(std::stop_token)>;

struct WatchOutcome {
  std::size_t tag = 0;  // the branch that ended first
  std::expected<void, WorkerError> result;
  // False when some branch was still busy (a job mid-way) when the grace
  // period ran out; the caller then ends the process without waiting for it.
  bool all_stopped = true;
};

// Runs the branches side by side; the first one to end decides the outcome.
// The others are asked to stop and given `grace` to do so.
WatchOutcome supervise_watch_loops(std::vector<WatchBranch> branches,
                                   std::chrono::milliseconds grace = std::chrono::seconds(2));

// Branch 0 of both watch modes: ends with success at the first Ctrl-C, and
// at once (also with success) when the listener cannot be installed.
WatchBranch interrupt_listener_branch();

// The analysis loop's context. The projection and OCR steps are given as
// functions so that the loop does not depend on the model libraries.
struct AnalysisLoopContext {
  LaneSet lanes;  // the analysis lane set
  std::optional<platform::Uuid> space_id;
  // Each returns the failure text of its step; absent when not available.
  std::function<std::expected<void, std::string>(const platform::Uuid& space)> refresh_people_projection;
  std::function<std::expected<void, std::string>(const platform::Uuid& space)> refresh_pet_projection;
  // Runs the claimable OCR jobs; present only with an OCR runtime.
  std::function<std::expected<std::uint64_t, WorkerJobError>(const std::optional<platform::Uuid>& space)> run_ocr_jobs;
};

// One cycle: the analysis sweep, then the people and pet projections when
// their jobs completed in a space-bound worker, then the OCR jobs. Returns
// whether the cycle did work.
std::expected<bool, WorkerError> run_analysis_cycle(const AnalysisLoopContext& context, std::stop_token stop = {});

// Repeats the cycle (at once after work, after 250 ms otherwise) until an
// error, or success once a stop has been requested.
std::expected<void, WorkerError> run_analysis_loop(const AnalysisLoopContext& context, std::stop_token stop);

}  // namespace ambrisa::tessit
