/*
 * Runs recurring direct-connection work on a background thread. The loop calls the coordinator's
 * pass() with a two-second pause between passes; a pass registers the device when that is due and
 * then coordinates, each through a runner that limits its time. Outcomes go to a shared error
 * slot, where a success clears the previous message.
 */
#include "ambrisa/desktop/shell/direct_connection.hpp"

#include <future>

namespace ambrisa::desktop::shell {

using namespace std::chrono_literals;

// The static is created on first use and shared by the whole process.
Guarded<std::optional<std::string>>& last_direct_connection_error() {
  static Guarded<std::optional<std::string>> message;
  return message;
}

// Both calls do no work and report the same missing-service message.
DirectConnectionServices absent_account_services() {
  auto missing = [] { return std::optional<std::string>(kAccountServiceMissing); };
  return {missing, missing};
}

LimitedRun thread_limited_run() {
  // In the result an empty outer optional means the limit ran out, an empty inner one means
  // success, and a string is the error message.
  return [](const DirectConnectionCall& call, std::chrono::milliseconds limit)
             -> std::optional<std::optional<std::string>> {
    // The promise is shared and the call is copied into the thread because both may be needed
    // after this function has returned on a timeout.
    auto promise = std::make_shared<std::promise<std::optional<std::string>>>();
    auto future = promise->get_future();
    // Detached: a call that outlives its limit is abandoned and ends on its own.
    std::thread([promise, call] {
      // An exception that escaped a detached thread would end the process, so it is turned into an
      // error message.
      try {
        promise->set_value(call());
      } catch (const std::exception& error) {
        promise->set_value(std::string(error.what()));
      } catch (...) {
        promise->set_value(std::string("The call failed with an unknown error."));
      }
    }).detach();
    if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return future.get();
  };
}

// next_registration_ starts at the current time, which makes the first pass register. It calls the
// member clock_, as the parameter has been moved from, so clock_ must be initialised before it.
DirectConnectionCoordinator::DirectConnectionCoordinator(DirectConnectionServices services, LimitedRun run,
                                                         Clock clock, Guarded<std::optional<std::string>>& slot)
    : services_(std::move(services)), run_(std::move(run)), clock_(std::move(clock)), slot_(slot),
      next_registration_(clock_()) {}

void DirectConnectionCoordinator::record(const std::optional<std::optional<std::string>>& outcome,
                                         const char* timed_out) {
  // A broken slot is left as it is.
  (void)slot_.with([&](std::optional<std::string>& message) {
    if (!outcome)
      message = timed_out;
    else
      message = *outcome;
  });
}

void DirectConnectionCoordinator::pass() {
  if (clock_() >= next_registration_) {
    record(run_(services_.register_device, 15s), kRegistrationTimedOut);
    // Counted from the end of the call and set whatever the outcome, so a failed registration is
    // also tried again after 60 seconds at the earliest.
    next_registration_ = clock_() + 60s;
  }
  record(run_(services_.coordinate, 15s), kCoordinationTimedOut);
}

// The thread starts inside the initialiser and uses mutex_, wake_ and stopping_ at once, so these
// must be initialised before thread_.
DirectConnectionLoop::DirectConnectionLoop(DirectConnectionCoordinator coordinator)
    : thread_([this, coordinator = std::move(coordinator)]() mutable {
        std::unique_lock lock(mutex_);
        while (!stopping_) {
          // The lock is released during a pass, so stop() can set the flag without waiting for the
          // calls.
          lock.unlock();
          coordinator.pass();
          lock.lock();
          // The flag is tested under the lock before sleeping, so a stop requested during the pass
          // is noticed without the two-second wait.
          wake_.wait_for(lock, 2s, [this] { return stopping_; });
        }
      }) {}

DirectConnectionLoop::~DirectConnectionLoop() { stop(); }

void DirectConnectionLoop::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // Waits for a running pass to finish: with two calls limited to 15 seconds each, that can take
  // about half a minute. The joinable test lets the destructor follow an explicit stop().
  if (thread_.joinable()) thread_.join();
}

}  // namespace ambrisa::desktop::shell
