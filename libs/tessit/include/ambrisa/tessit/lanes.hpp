#pragma once

#include "ambrisa/platform/uuid.hpp"
#include "ambrisa/tessit/job_error.hpp"
#include "ambrisa/tessit/worker_error.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

namespace ambrisa::tessit {

// What one lane or one sweep did.
struct LaneSummary {
  std::uint64_t completed = 0;
  std::uint64_t completed_curation = 0;  // of completed: analyze_curation_asset jobs
  std::uint64_t completed_pet = 0;       // of completed: analyze_pet_asset jobs
  std::uint64_t requeued = 0;            // failed attempts put back in the queue
  std::uint64_t failed = 0;              // failed attempts that left the job failed

  // A sweep did work when something completed or an attempt failed.
  bool did_work() const { return completed > 0 || requeued > 0 || failed > 0; }

  LaneSummary& operator+=(const LaneSummary& other) {
    completed += other.completed;
    completed_curation += other.completed_curation;
    completed_pet += other.completed_pet;
    requeued += other.requeued;
    failed += other.failed;
    return *this;
  }
  friend bool operator==(const LaneSummary&, const LaneSummary&) = default;
};

// The analysis runtimes a lane set is given; an absent one makes its job kinds unclaimable.
class CurationRuntime;
class SemanticRuntime;
class PetRuntime;
class OcrRuntime;
struct AnalysisRuntimes {
  std::shared_ptr<CurationRuntime> curation;
  std::shared_ptr<SemanticRuntime> semantic;
  std::shared_ptr<PetRuntime> pet;
  std::shared_ptr<OcrRuntime> ocr;
};

struct LaneSet;

// One lane: claims and runs jobs one after another until it has claimed 16
// or none is claimable (or a stop is requested between jobs), and returns
// its counters or its first error.
using LaneRunner = std::function<std::expected<LaneSummary, WorkerJobError>(const LaneSet&, std::stop_token)>;

// A group of identical lanes sharing one set of settings.
struct LaneSet {
  std::size_t lanes = 1;
  // True: only the file and catalog kinds; false: only the analysis kinds.
  bool catalog_class = true;
  std::optional<platform::Uuid> space_id;
  AnalysisRuntimes runtimes;  // the ocr member is never used by lanes
  LaneRunner run_lane;
};

// Runs every lane of the set at once and adds up their counters in lane
// order; the lowest-numbered failing lane's error wins (as WorkerError::Job)
// and later lanes' results are dropped. Every lane runs to its own end.
std::expected<LaneSummary, WorkerError> run_lane_sweep(const LaneSet& set, std::stop_token stop = {});

// The watch modes' catalog branch: sweeps again at once after work, after
// 250 ms otherwise. Returns the first sweep error, or success once a stop
// has been requested.
std::expected<void, WorkerError> run_catalog_lane_loop(const LaneSet& set, std::stop_token stop);

// The drain pass: one sweep of each set at the same time; both results, the
// catalog set first, once both have finished.
std::pair<std::expected<LaneSummary, WorkerError>, std::expected<LaneSummary, WorkerError>> join_lane_sweeps(
    const LaneSet& catalog, const LaneSet& analysis);

// Waits `duration` or until a stop is requested; true when stopped.
bool wait_or_stop(std::chrono::milliseconds duration, const std::stop_token& stop);

}  // namespace ambrisa::tessit
