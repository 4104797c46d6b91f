/*
 * Repeats the remote worker with a growing delay while it fails with connection errors, and
 * provides the interruptible wait; success, an interrupt or another kind of error ends the loop.
 */
#include "ambrisa/tessit/remote_retry.hpp"

#include "ambrisa/platform/interrupt.hpp"

namespace ambrisa::tessit {

std::expected<void, WorkerError> run_remote_retry_loop(const RemoteRetryHooks& hooks) {
  RemoteRetryDelay delay;
  for (;;) {
    auto run = hooks.run_remote_worker();
    if (run) return {};
    if (run.error().kind != WorkerError::Kind::RemoteConnection) return run;
    hooks.log_line("tessit remote connection will retry: " + run.error().detail);
    if (hooks.wait_or_interrupt(delay.current())) return {};
    delay.grow();
  }
}

bool wait_or_console_interrupt(std::chrono::nanoseconds delay) {
  auto listener = platform::InterruptListener::install();
  if (!listener) return true;
  const auto deadline = std::chrono::steady_clock::now() + delay;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero()) return false;
    // Waits in slices of at most 200 ms, so the deadline is checked again regularly: 450 ms takes
    // about three slices.
    if (listener->wait_for(std::min(left, std::chrono::milliseconds(200)))) return true;
  }
}

}  // namespace ambrisa::tessit
