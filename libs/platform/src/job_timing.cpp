/*
 * Adds up the time a job spends in each phase. A JobTiming becomes its thread's current one and
 * puts the outer one back when destroyed, so timings must end in reverse order. SharedJobTiming
 * makes an existing timing current on the calling thread, and the atomic totals let several
 * threads add to it.
 */
#include "ambrisa/platform/job_timing.hpp"

namespace ambrisa::platform {
namespace {

std::atomic<bool> enabled{false};
thread_local JobTiming* open_timing = nullptr;
thread_local bool in_scope = false;

}  // namespace

void enable_job_timing() { enabled.store(true, std::memory_order_relaxed); }
bool job_timing_enabled() { return enabled.load(std::memory_order_relaxed); }

JobTiming::JobTiming() : outer_(open_timing) { open_timing = this; }
JobTiming::~JobTiming() { open_timing = outer_; }

JobTiming* JobTiming::current() { return open_timing; }

JobTimes JobTiming::times() const {
  return {std::chrono::nanoseconds(tool_.load(std::memory_order_relaxed)),
          std::chrono::nanoseconds(catalog_.load(std::memory_order_relaxed))};
}

void JobTiming::add(JobPhase phase, std::chrono::nanoseconds spent) {
  (phase == JobPhase::tool ? tool_ : catalog_).fetch_add(spent.count(), std::memory_order_relaxed);
}

SharedJobTiming::SharedJobTiming(JobTiming* timing) : outer_(open_timing) { open_timing = timing; }
SharedJobTiming::~SharedJobTiming() { open_timing = outer_; }

PhaseScope::PhaseScope(JobPhase phase) : phase_(phase) {
  // A scope inside another on the same thread gets no target, so its time counts once, for the
  // outer phase.
  if (!enabled.load(std::memory_order_relaxed) || open_timing == nullptr || in_scope) return;
  target_ = open_timing;
  in_scope = true;
  started_ = std::chrono::steady_clock::now();
}

PhaseScope::~PhaseScope() {
  if (target_ == nullptr) return;
  target_->add(phase_, std::chrono::steady_clock::now() - started_);
  in_scope = false;
}

}  // namespace ambrisa::platform
