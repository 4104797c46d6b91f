#include "ambrisa/desktop/maintenance/local_analysis_services.hpp"

namespace ambrisa::desktop::maintenance {

LocalAnalysisServices::LocalAnalysisServices(LocalAnalysisSettings settings)
    : settings_(std::move(settings)), thread_([this](const std::stop_token& stop) { run(stop); }) {}

LocalAnalysisServices::~LocalAnalysisServices() {
  thread_.request_stop();
  if (settings_.wake) settings_.wake->notify();
  if (thread_.joinable()) thread_.join();
}

void LocalAnalysisServices::run(const std::stop_token& stop) {
  LibraryMaintenance maintenance = new_library_maintenance(settings_.library, std::chrono::steady_clock::now());
  maintenance.log_line = settings_.log_line;
  while (!stop.stop_requested()) {
    // The pass's report and failures are for the next pass, not for anyone to read.
    (void)run_library_maintenance(maintenance, settings_.space_id, std::chrono::steady_clock::now());
    if (settings_.wake) {
      (void)settings_.wake->take(settings_.turn_wait);
    } else {
      std::this_thread::sleep_for(settings_.turn_wait);
    }
  }
}

}  // namespace ambrisa::desktop::maintenance
