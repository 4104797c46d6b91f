#pragma once

#include "ambrisa/tessit/config.hpp"
#include "ambrisa/tessit/worker_error.hpp"

#include <chrono>
#include <expected>
#include <functional>
#include <string>

namespace ambrisa::tessit {

// Runs the remote worker again after every lost connection, waiting 1, 2, 4,
// 8, 16 and then 30 s between runs. Any other error ends the loop with it; an
// interrupt during a wait ends it with success.
struct RemoteRetryHooks {
  std::function<std::expected<void, WorkerError>()> run_remote_worker;
  // Waits for the delay; returns true when an interrupt arrived first (or
  // the interrupt could not be listened for).
  std::function<bool(std::chrono::nanoseconds)> wait_or_interrupt;
  std::function<void(const std::string&)> log_line;
};

std::expected<void, WorkerError> run_remote_retry_loop(const RemoteRetryHooks& hooks);

// The process's own wait: sleeps for the delay unless Ctrl-C comes first.
bool wait_or_console_interrupt(std::chrono::nanoseconds delay);

}  // namespace ambrisa::tessit
