/*
 * Updates a worker's status record when it starts or stops, keeping the process id only while it
 * runs and the last error only until the next start.
 */
#include "ambrisa/desktop/children/worker_status.hpp"

#include <limits>

namespace ambrisa::desktop::children {

void record_started(WorkerStatus& status, std::uint32_t pid) {
  status.state = "running";
  status.pid = pid;
  status.last_error.reset();
}

void record_stopped(WorkerStatus& status, std::string reason) {
  status.state = "restarting";
  status.pid.reset();
  // The counter stays at its maximum instead of wrapping to zero.
  if (status.restarts != std::numeric_limits<std::uint32_t>::max()) ++status.restarts;
  status.last_error = std::move(reason);
}

}  // namespace ambrisa::desktop::children
