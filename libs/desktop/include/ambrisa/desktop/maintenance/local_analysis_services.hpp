#pragma once

// The desktop's long-lived background task: on every turn it runs the
// library maintenance pass, then waits half a second or until it is woken.
// The local analysis backfills join this loop once their services exist in
// this build; until then the loop keeps only the sources in step.

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "ambrisa/desktop/children/worker_supervisor.hpp"
#include "ambrisa/desktop/maintenance/library_maintenance.hpp"

namespace ambrisa::desktop::maintenance {

struct LocalAnalysisSettings {
  std::shared_ptr<library::LibraryContext> library;
  platform::Uuid space_id;
  // Notified by any part of the desktop that wants a prompt pass.
  std::shared_ptr<children::RestartSignal> wake;
  std::chrono::milliseconds turn_wait{500};
  std::function<void(const std::string&)> log_line;
};

class LocalAnalysisServices {
 public:
  explicit LocalAnalysisServices(LocalAnalysisSettings settings);
  // Stops the loop after its current turn and waits for it.
  ~LocalAnalysisServices();
  LocalAnalysisServices(const LocalAnalysisServices&) = delete;
  LocalAnalysisServices& operator=(const LocalAnalysisServices&) = delete;

 private:
  void run(const std::stop_token& stop);

  LocalAnalysisSettings settings_;
  std::jthread thread_;
};

}  // namespace ambrisa::desktop::maintenance
