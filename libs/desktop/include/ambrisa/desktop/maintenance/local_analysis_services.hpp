#pragma once

// The desktop's long-lived background task: on every turn it brings up the
// local AI services while they are not up (an attempt at most every 60
// seconds, counted from the start of the last one), runs the library
// maintenance pass and the backfills of the services that are up
// (local_ai_backfills.hpp), then waits half a second or until it is woken.

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "ambrisa/desktop/children/worker_supervisor.hpp"
#include "ambrisa/desktop/local_ai_services.hpp"
#include "ambrisa/desktop/maintenance/library_maintenance.hpp"

namespace ambrisa::desktop::maintenance {

struct LocalAnalysisSettings {
  std::shared_ptr<library::LibraryContext> library;
  platform::Uuid space_id;
  // Notified by any part of the desktop that wants a prompt pass.
  std::shared_ptr<children::RestartSignal> wake;
  std::chrono::milliseconds turn_wait{500};
  std::function<void(const std::string&)> log_line;
  // The local AI services the commands share; none leaves them to the commands.
  std::shared_ptr<LocalAiContext> local_ai;
  std::filesystem::path runtime_root;
  std::chrono::milliseconds local_ai_retry{std::chrono::seconds(60)};
  // Where the start-up's two lines go ("Ambrisa local AI services ...").
  std::function<void(const std::string&)> ai_status_line;
};

// One turn's local AI step: nothing when the services are up or the next
// attempt is not due; else an attempt (the next one due `retry` after its
// start) and its line. True when the services are up afterwards.
bool bring_up_local_ai_when_due(LocalAiContext& context, const std::filesystem::path& runtime_root,
                                std::chrono::steady_clock::time_point& next_attempt, std::chrono::milliseconds retry,
                                const std::function<void(const std::string&)>& status_line,
                                const std::function<void(const std::string&)>& log_line);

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
