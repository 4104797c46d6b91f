#pragma once

// What the worker supervisor reports of the worker child, read by the
// `worker_status` command.

#include <cstdint>
#include <optional>
#include <string>

#include "ambrisa/json/json.hpp"

namespace ambrisa::desktop::children {

struct WorkerStatus {
  std::string state = "starting";  // "starting", "running" or "restarting"
  std::optional<std::uint32_t> pid;
  std::uint32_t restarts = 0;  // ends and failed starts, saturating
  std::optional<std::string> last_error;
};

inline const auto& describe(json::Tag<WorkerStatus>) {
  static const auto d = json::record<WorkerStatus>("WorkerStatus", json::lenient,
      json::field("state", &WorkerStatus::state),
      json::field("pid", &WorkerStatus::pid),
      json::field("restarts", &WorkerStatus::restarts),
      json::field("lastError", &WorkerStatus::last_error));
  return d;
}

// The worker was started with process id `pid`.
void record_started(WorkerStatus& status, std::uint32_t pid);
// The worker ended or could not be started, for `reason`.
void record_stopped(WorkerStatus& status, std::string reason);

}  // namespace ambrisa::desktop::children
