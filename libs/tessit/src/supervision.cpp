/*
 * Runs several long-lived branches on their own threads and stops them all as soon as the first
 * one ends, whether it succeeded or failed. The threads and the supervisor share a
 * SupervisionState, whose mutex guards the first outcome and the running count, while its stop
 * source carries the stop request. The analysis loop is written for such a thread: it repeats
 * cycles of lane sweep, projection refresh and OCR until a stop is requested or a cycle fails.
 */
#include "ambrisa/tessit/supervision.hpp"

#include "ambrisa/platform/interrupt.hpp"
#include "ambrisa/platform/thread.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace ambrisa::tessit {
namespace {

// 16 MiB for each branch thread.
constexpr std::size_t kBranchStackBytes = 16 * 1024 * 1024;

// Shared by the supervisor and its branch threads; a branch still busy when
// the supervisor gives up keeps the state alive until it ends.
struct SupervisionState {
  std::mutex mutex;
  std::condition_variable changed;
  // Set once by the branch that ends first; later results are dropped.
  std::optional<WatchOutcome> first;
  std::size_t running = 0;
  std::stop_source stop;
};

}  // namespace

// Needs at least one branch, since the wait for the first outcome ends only when a branch reports.
// The returned tag is the index of that branch in the vector.
WatchOutcome supervise_watch_loops(std::vector<WatchBranch> branches, std::chrono::milliseconds grace) {
  auto state = std::make_shared<SupervisionState>();
  std::vector<platform::NativeThread> threads;
  state->running = branches.size();
  for (std::size_t tag = 0; tag < branches.size(); ++tag) {
    auto thread = platform::NativeThread::spawn(
        "tessit-branch", kBranchStackBytes, [state, tag, branch = std::move(branches[tag])] {
          auto result = branch(state->stop.get_token());
          std::lock_guard lock(state->mutex);
          if (!state->first) state->first = WatchOutcome{tag, std::move(result), true};
          --state->running;
          state->changed.notify_all();
        });
    if (!thread) {
      state->stop.request_stop();
      std::unique_lock lock(state->mutex);
      // Takes off the branches that never started. With four branches and a failure at tag 2, two
      // are subtracted and the wait covers the two threads already running.
      state->running -= branches.size() - tag;
      state->changed.wait(lock, [&] { return state->running == 0; });
      return {tag, std::unexpected(WorkerError::runtime(thread.error())), true};
    }
    threads.push_back(std::move(*thread));
  }

  std::unique_lock lock(state->mutex);
  state->changed.wait(lock, [&] { return state->first.has_value(); });
  state->stop.request_stop();
  // Waiting releases the mutex, which the remaining branches need in order to report their end.
  const bool stopped = state->changed.wait_for(lock, grace, [&] { return state->running == 0; });
  WatchOutcome outcome = std::move(*state->first);
  outcome.all_stopped = stopped;
  lock.unlock();
  for (auto& thread : threads) {
    // After the grace period a busy thread is detached rather than joined, so a stuck branch
    // cannot block the caller.
    if (stopped) thread.join(); else thread.detach();
  }
  return outcome;
}

WatchBranch interrupt_listener_branch() {
  return [](std::stop_token stop) -> std::expected<void, WorkerError> {
    auto listener = platform::InterruptListener::install();
    if (!listener) return {};
    while (!stop.stop_requested()) {
      // The short wait lets the branch notice a stop request within about 100 ms.
      if (listener->wait_for(std::chrono::milliseconds(100))) return {};
    }
    return {};
  };
}

std::expected<bool, WorkerError> run_analysis_cycle(const AnalysisLoopContext& context, std::stop_token stop) {
  auto sweep = run_lane_sweep(context.lanes, stop);
  if (!sweep) return std::unexpected(sweep.error());

  // Projections are rebuilt only if this sweep completed jobs that feed them, and only when the
  // context names a space.
  if (sweep->completed_curation > 0 && context.space_id) {
    if (!context.refresh_people_projection) {
      return std::unexpected(WorkerError{WorkerError::Kind::PeopleProjection, "the people projection is not available"});
    }
    if (auto refreshed = context.refresh_people_projection(*context.space_id); !refreshed) {
      return std::unexpected(WorkerError{WorkerError::Kind::PeopleProjection, refreshed.error()});
    }
  }
  if (sweep->completed_pet > 0 && context.space_id) {
    if (!context.refresh_pet_projection) {
      return std::unexpected(WorkerError{WorkerError::Kind::PetProjection, "the pet projection is not available"});
    }
    if (auto refreshed = context.refresh_pet_projection(*context.space_id); !refreshed) {
      return std::unexpected(WorkerError{WorkerError::Kind::PetProjection, refreshed.error()});
    }
  }
  std::uint64_t ocr_handled = 0;
  if (context.run_ocr_jobs) {
    auto handled = context.run_ocr_jobs(context.space_id);
    if (!handled) return std::unexpected(WorkerError::job(handled.error().message()));
    ocr_handled = *handled;
  }
  // OCR jobs count as work too, so run_analysis_loop does not pause while they keep coming.
  return sweep->did_work() || ocr_handled > 0;
}

std::expected<void, WorkerError> run_analysis_loop(const AnalysisLoopContext& context, std::stop_token stop) {
  while (!stop.stop_requested()) {
    auto worked = run_analysis_cycle(context, stop);
    if (!worked) return std::unexpected(worked.error());
    if (*worked) {
      // After useful work the next cycle follows at once; an idle cycle pauses for 250 ms first.
      std::this_thread::yield();
    } else if (wait_or_stop(std::chrono::milliseconds(250), stop)) {
      break;
    }
  }
  return {};
}

}  // namespace ambrisa::tessit
