#include "ambrisa/tessit/local_worker.hpp"

#include "ambrisa/media/exiftool_session.hpp"
#include "ambrisa/tessit/branches/thumbnail_branch.hpp"
#include "ambrisa/tessit/idle_sessions.hpp"

namespace ambrisa::tessit {

void run_maintenance_pass(const LocalWorker& worker, std::stop_token stop) {
  for (const auto& step : worker.maintenance_steps) {
    if (stop.stop_requested()) return;
    if (step.needs_space && !worker.contract.space_id) continue;
    if (auto ran = step.run(worker.contract.space_id); !ran) worker.log_line(step.failure_prefix + ran.error());
  }
}

std::expected<void, WorkerError> run_maintenance_loop(const LocalWorker& worker, std::stop_token stop) {
  while (!stop.stop_requested()) {
    run_maintenance_pass(worker, stop);
    if (wait_or_stop(std::chrono::seconds(15), stop)) break;
  }
  return {};
}

std::expected<void, WorkerError> run_drain_pass(const LocalWorker& worker) {
  const auto pass_started = std::chrono::steady_clock::now();
  const auto last_backfill = pass_started;
  const auto& space = worker.contract.space_id;
  if (space && worker.recover_expired_jobs) {
    if (auto recovered = worker.recover_expired_jobs(*space); !recovered) {
      worker.log_line("tessit could not recover expired jobs: " + recovered.error());
    }
  }
  // The start-up backfills are due only once the pass has spent the gate's
  // time, in practice a slow recovery; a fast pass leaves them to the next.
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - last_backfill);
  if (space && elapsed >= worker.drain_backfill_gate) {
    for (const auto& step : worker.drain_backfills) {
      if (auto ran = step.run(space); !ran) worker.log_line(step.failure_prefix + ran.error());
    }
  }

  // The drain's catalog set gets the analysis runtimes too; its class still
  // keeps it to the catalog kinds.
  AnalysisRuntimes lane_runtimes = worker.runtimes;
  lane_runtimes.ocr = nullptr;
  const LaneSet catalog = worker.make_lane_set(worker.config.catalog_lanes, true, lane_runtimes);
  const LaneSet analysis = worker.make_lane_set(worker.config.ml_lanes, false, lane_runtimes);
  auto [catalog_result, analysis_result] = join_lane_sweeps(catalog, analysis);
  if (!catalog_result) return std::unexpected(catalog_result.error());
  if (!analysis_result) return std::unexpected(analysis_result.error());
  LaneSummary totals = *catalog_result;
  totals += *analysis_result;

  std::uint64_t ocr_handled = 0;
  if (worker.runtimes.ocr && worker.run_ocr_jobs) {
    auto handled = worker.run_ocr_jobs(space);
    if (!handled) return std::unexpected(WorkerError::job(handled.error().message()));
    ocr_handled = *handled;
  }

  if (totals.completed == 0 && ocr_handled == 0) {
    // A pass that spent five minutes without finishing anything gives the
    // models' memory back.
    if (std::chrono::steady_clock::now() - pass_started >= std::chrono::seconds(300)) {
      release_idle_sessions(worker.runtimes);
    }
  }
  if (totals.completed > 0 || ocr_handled > 0) {
    if (totals.completed_curation > 0 && space) {
      if (!worker.refresh_people_projection) {
        return std::unexpected(WorkerError{WorkerError::Kind::PeopleProjection, "the people projection is not available"});
      }
      if (auto refreshed = worker.refresh_people_projection(*space); !refreshed) {
        return std::unexpected(WorkerError{WorkerError::Kind::PeopleProjection, refreshed.error()});
      }
    }
    if (totals.completed_pet > 0 && space) {
      if (!worker.refresh_pet_projection) {
        return std::unexpected(WorkerError{WorkerError::Kind::PetProjection, "the pet projection is not available"});
      }
      if (auto refreshed = worker.refresh_pet_projection(*space); !refreshed) {
        return std::unexpected(WorkerError{WorkerError::Kind::PetProjection, refreshed.error()});
      }
    }
  }
  return {};
}

WatchEnd run_watch_mode(const LocalWorker& worker, std::chrono::milliseconds grace) {
  const bool with_analysis = !worker.config.catalog_watch;
  // The watch modes' catalog set is given no analysis runtime.
  auto catalog = std::make_shared<LaneSet>(worker.make_lane_set(worker.config.catalog_lanes, true, {}));
  // The catalog lanes' exiftool processes (a lane's hash job probes a file
  // and reads its pair evidence at once) start with the worker, not with its
  // first files.
  media::start_exiftool_sessions(media_engine_for(worker.tools).exiftool, 2 * worker.config.catalog_lanes);
  std::vector<WatchBranch> branches;
  branches.push_back(interrupt_listener_branch());
  branches.push_back([catalog](std::stop_token stop) { return run_catalog_lane_loop(*catalog, stop); });
  if (with_analysis) {
    auto context = std::make_shared<AnalysisLoopContext>();
    AnalysisRuntimes lane_runtimes = worker.runtimes;
    lane_runtimes.ocr = nullptr;
    context->lanes = worker.make_lane_set(worker.config.ml_lanes, false, lane_runtimes);
    context->space_id = worker.contract.space_id;
    context->refresh_people_projection = worker.refresh_people_projection;
    context->refresh_pet_projection = worker.refresh_pet_projection;
    if (worker.runtimes.ocr) context->run_ocr_jobs = worker.run_ocr_jobs;
    branches.push_back([context](std::stop_token stop) { return run_analysis_loop(*context, stop); });
  }
  branches.push_back([&worker](std::stop_token stop) { return run_maintenance_loop(worker, stop); });
  auto outcome = supervise_watch_loops(std::move(branches), grace);
  return {std::move(outcome.result), outcome.all_stopped};
}

}  // namespace ambrisa::tessit
