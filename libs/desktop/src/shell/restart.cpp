/*
 * Runs the restart request 300 ms later on a detached thread, whose captured shared_ptr keeps the
 * request alive.
 */
#include "ambrisa/desktop/shell/restart.hpp"

#include <chrono>
#include <thread>

namespace ambrisa::desktop::shell {

void schedule_restart(std::shared_ptr<ProgramRestart> restart) {
  if (!restart || !restart->request) return;
  std::thread([restart] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    restart->request();
  }).detach();
}

}  // namespace ambrisa::desktop::shell
