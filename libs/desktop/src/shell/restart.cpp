#include "ambrisa/desktop/shell/restart.hpp"

#include <chrono>
#include <thread>

namespace ambrisa::desktop::shell {

void schedule_restart(std::shared_ptr<RestartRequest> request) {
  if (!request || !request->restart) return;
  std::thread([request] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    request->restart();
  }).detach();
}

}  // namespace ambrisa::desktop::shell
