#include "ambrisa/tessit/lanes.hpp"

#include "ambrisa/tessit/job_trace.hpp"

#include <chrono>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace ambrisa::tessit {

std::expected<LaneSummary, WorkerError> run_lane_sweep(const LaneSet& set, std::stop_token stop) {
  const std::size_t n = set.lanes == 0 ? 1 : set.lanes;
  // Lanes do blocking work (catalog statements, hashing, outside tools), so
  // each runs on a thread of its own for the length of the sweep.
  std::vector<std::future<std::expected<LaneSummary, WorkerJobError>>> lanes;
  lanes.reserve(n);
  // When each lane ended: with a trace, the time it then waited for the rest of the sweep.
  std::vector<std::chrono::steady_clock::time_point> ended(n);
  for (std::size_t i = 0; i < n; ++i) {
    lanes.push_back(std::async(std::launch::async, [&set, &ended, i, stop] {
      auto result = set.run_lane(set, stop);
      ended[i] = std::chrono::steady_clock::now();
      return result;
    }));
  }
  std::vector<std::expected<LaneSummary, WorkerJobError>> results;
  results.reserve(n);
  for (auto& lane : lanes) results.push_back(lane.get());
  if (const JobTrace* trace = JobTrace::active()) {
    const auto sweep_end = std::chrono::steady_clock::now();
    for (const auto& end : ended) trace->lane_idle(set.catalog_class, sweep_end - end);
  }

  LaneSummary totals;
  for (auto& result : results) {
    if (!result) return std::unexpected(WorkerError::job(result.error().message()));
    totals += *result;
  }
  return totals;
}

bool wait_or_stop(std::chrono::milliseconds duration, const std::stop_token& stop) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  wake.wait_for(lock, stop, duration, [] { return false; });
  return stop.stop_requested();
}

std::expected<void, WorkerError> run_catalog_lane_loop(const LaneSet& set, std::stop_token stop) {
  while (!stop.stop_requested()) {
    auto sweep = run_lane_sweep(set, stop);
    if (!sweep) return std::unexpected(sweep.error());
    if (sweep->did_work()) {
      std::this_thread::yield();
    } else {
      const auto waiting = std::chrono::steady_clock::now();
      const bool stopped = wait_or_stop(std::chrono::milliseconds(250), stop);
      if (const JobTrace* trace = JobTrace::active()) trace->wait(std::chrono::steady_clock::now() - waiting);
      if (stopped) break;
    }
  }
  return {};
}

std::pair<std::expected<LaneSummary, WorkerError>, std::expected<LaneSummary, WorkerError>> join_lane_sweeps(
    const LaneSet& catalog, const LaneSet& analysis) {
  // Both sweeps run side by side; neither one's failure stops the other.
  auto analysis_sweep = std::async(std::launch::async, [&analysis] { return run_lane_sweep(analysis); });
  auto catalog_result = run_lane_sweep(catalog);
  return {std::move(catalog_result), analysis_sweep.get()};
}

}  // namespace ambrisa::tessit
