#pragma once

#include "ambrisa/db/pool.hpp"
#include "ambrisa/library/context.hpp"
#include "ambrisa/tessit/config.hpp"
#include "ambrisa/tessit/lanes.hpp"
#include "ambrisa/tessit/supervision.hpp"
#include "ambrisa/tessit/worker_error.hpp"

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

namespace ambrisa::tessit {

// One step of the maintenance pass: returns its failure text, which the loop
// writes as the step's line before it goes on with the next step.
struct MaintenanceStep {
  std::string failure_prefix;  // e.g. "tessit could not recover expired jobs: "
  bool needs_space = false;
  std::function<std::expected<void, std::string>(const std::optional<platform::Uuid>& space)> run;
};

// The state a local mode owns for its whole life; every loop borrows it.
struct LocalWorker {
  WorkerHostContract contract;
  WorkerToolPaths tools;
  LocalWorkerConfig config;
  AnalysisRuntimes runtimes;
  // The catalog pool and the library context (absent only in tests of the loops).
  std::optional<db::Pool> catalog;
  std::shared_ptr<library::LibraryContext> library;
  // Builds a lane set over the catalog for one class of jobs.
  std::function<LaneSet(std::size_t lanes, bool catalog_class, const AnalysisRuntimes& runtimes)> make_lane_set;
  // The expired-lease recovery of one space (the drain's first step and a maintenance step).
  std::function<std::expected<void, std::string>(const platform::Uuid& space)> recover_expired_jobs;
  // The maintenance pass's steps, in their order.
  std::vector<MaintenanceStep> maintenance_steps;
  // The drain pass's start-up backfills, in their order (shared with the
  // maintenance pass but for the OCR backfill's limit and line), and how long
  // the pass must have run before they are due.
  std::vector<MaintenanceStep> drain_backfills;
  std::chrono::seconds drain_backfill_gate{15};
  // The analysis loop's projection and OCR steps (absent until their runtimes exist).
  std::function<std::expected<void, std::string>(const platform::Uuid& space)> refresh_people_projection;
  std::function<std::expected<void, std::string>(const platform::Uuid& space)> refresh_pet_projection;
  std::function<std::expected<std::uint64_t, WorkerJobError>(const std::optional<platform::Uuid>& space)> run_ocr_jobs;
  std::function<void(const std::string&)> log_line;
};

// One maintenance pass: every step in order, each failure logged as its line.
void run_maintenance_pass(const LocalWorker& worker, std::stop_token stop = {});

// Passes separated by 15 s until a stop is requested; never fails.
std::expected<void, WorkerError> run_maintenance_loop(const LocalWorker& worker, std::stop_token stop);

// `--drain`: lease recovery, the start-up backfills once the pass has run
// for `drain_backfill_gate`, one sweep of both lane sets, the OCR jobs and
// the projections that completed work calls for; then the end.
std::expected<void, WorkerError> run_drain_pass(const LocalWorker& worker);

// `--watch` (interrupt, catalog lanes, analysis loop, maintenance) or
// `--catalog-watch` (the same without the analysis loop), until Ctrl-C or
// the first loop error. `all_stopped` tells whether every loop stopped
// within the grace period.
struct WatchEnd {
  std::expected<void, WorkerError> result;
  bool all_stopped = true;
};
WatchEnd run_watch_mode(const LocalWorker& worker, std::chrono::milliseconds grace = std::chrono::seconds(5));

}  // namespace ambrisa::tessit
