#pragma once

// Where a worker's job spends its wall time. A `JobTiming` opened on a thread
// gathers what `PhaseScope`s on the same thread measure: outside tool runs and
// catalog statements. Nothing is measured until `enable_job_timing()` is
// called, so the scopes cost one relaxed load when timing is off.
//
//   platform::JobTiming timing;            // on the lane's thread
//   ... run the job (tools and statements open PhaseScopes) ...
//   const platform::JobTimes times = timing.times();

#include <atomic>
#include <chrono>
#include <cstdint>

namespace ambrisa::platform {

enum class JobPhase { tool, catalog };

struct JobTimes {
  std::chrono::nanoseconds tool{0};
  std::chrono::nanoseconds catalog{0};
};

// Turns measuring on for the whole process (it is never turned off again).
void enable_job_timing();
bool job_timing_enabled();

// Collects the phases measured on this thread while it lives. Timings do not
// nest: an inner one collects and the outer one misses that stretch.
class JobTiming {
 public:
  JobTiming();
  ~JobTiming();
  JobTiming(const JobTiming&) = delete;
  JobTiming& operator=(const JobTiming&) = delete;

  JobTimes times() const;
  // The timing open on this thread, or nullptr.
  static JobTiming* current();
  void add(JobPhase phase, std::chrono::nanoseconds spent);

 private:
  std::atomic<std::int64_t> tool_{0};
  std::atomic<std::int64_t> catalog_{0};
  JobTiming* outer_;
};

// Lets a helper thread of a job (one that the job waits for before it ends)
// add its phases to the job's timing while this lives.
class SharedJobTiming {
 public:
  explicit SharedJobTiming(JobTiming* timing);
  ~SharedJobTiming();
  SharedJobTiming(const SharedJobTiming&) = delete;
  SharedJobTiming& operator=(const SharedJobTiming&) = delete;

 private:
  JobTiming* outer_;
};

// Adds its own lifetime to the open timing of this thread under `phase`.
// Only the outermost scope of a thread counts, so a tool run that issues a
// statement is counted once, as the tool's.
class PhaseScope {
 public:
  explicit PhaseScope(JobPhase phase);
  ~PhaseScope();
  PhaseScope(const PhaseScope&) = delete;
  PhaseScope& operator=(const PhaseScope&) = delete;

 private:
  JobTiming* target_ = nullptr;
  JobPhase phase_;
  std::chrono::steady_clock::time_point started_;
};

}  // namespace ambrisa::platform
