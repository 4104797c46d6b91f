/*
 * Runs the app's background upkeep on one thread, turn after turn until it is stopped. Each turn
 * tries to bring up the local AI services if an attempt is due, makes a library maintenance pass,
 * runs the AI backfills if services and catalog are there, and then waits. The maintenance state,
 * retry time and curation report are locals of the loop, so they carry over between turns without
 * being shared with other threads.
 */
#include "ambrisa/desktop/maintenance/local_analysis_services.hpp"

#include "ambrisa/desktop/maintenance/local_ai_backfills.hpp"

namespace ambrisa::desktop::maintenance {

bool bring_up_local_ai_when_due(LocalAiContext& context, const std::filesystem::path& runtime_root,
                                std::chrono::steady_clock::time_point& next_attempt, std::chrono::milliseconds retry,
                                const std::function<void(const std::string&)>& status_line,
                                const std::function<void(const std::string&)>& log_line) {
  // Services already up, whoever started them, end the matter at once, without touching the retry
  // time.
  if (context.current()) return true;
  // The retry time runs from here: with a 60 second retry, an attempt that fails after 10 seconds
  // is followed by another 50 seconds later.
  const auto now = std::chrono::steady_clock::now();
  if (now < next_attempt) return false;
  // Counted from the start of the attempt.
  next_attempt = now + retry;
  auto services = context.get(runtime_root, log_line);
  if (!services) {
    if (status_line) {
      status_line("Ambrisa local AI services are unavailable; retrying initialization in 60 seconds: " +
                  services.error());
    }
    return false;
  }
  const auto flag = [](bool present) { return present ? std::string("true") : std::string("false"); };
  if (status_line) {
    status_line("Ambrisa local AI services initialized: curation=" + flag((*services)->curation != nullptr) +
                ", semantic=" + flag((*services)->semantic != nullptr) + ", OCR=" + flag((*services)->ocr != nullptr));
  }
  return true;
}

// The thread starts inside the initialiser and reads settings_ at once, so settings_ must be
// declared before thread_.
LocalAnalysisServices::LocalAnalysisServices(LocalAnalysisSettings settings)
    : settings_(std::move(settings)), thread_([this](const std::stop_token& stop) { run(stop); }) {}

// Stop is requested before the wake, so a woken loop sees it; without a wake object the join has
// to sit out the current sleep.
LocalAnalysisServices::~LocalAnalysisServices() {
  thread_.request_stop();
  if (settings_.wake) settings_.wake->notify();
  if (thread_.joinable()) thread_.join();
}

void LocalAnalysisServices::run(const std::stop_token& stop) {
  LibraryMaintenance maintenance = new_library_maintenance(settings_.library, std::chrono::steady_clock::now());
  maintenance.log_line = settings_.log_line;
  auto next_attempt = std::chrono::steady_clock::now();
  CurationBackfillReport curation_report;
  while (!stop.stop_requested()) {
    if (settings_.local_ai) {
      (void)bring_up_local_ai_when_due(*settings_.local_ai, settings_.runtime_root, next_attempt,
                                       settings_.local_ai_retry, settings_.ai_status_line, settings_.log_line);
    }
    // The pass's report and failures are for the next pass, not for anyone to read.
    (void)run_library_maintenance(maintenance, settings_.space_id, std::chrono::steady_clock::now());
    // The backfills read the services afresh each turn, whoever brought them up.
    if (settings_.local_ai && settings_.library && settings_.library->catalog()) {
      if (const auto services = settings_.local_ai->current()) {
        run_local_ai_backfills(*services, *settings_.library->catalog(), settings_.space_id, curation_report,
                               settings_.ai_status_line ? settings_.ai_status_line : settings_.log_line);
      }
    }
    if (settings_.wake) {
      (void)settings_.wake->take(settings_.turn_wait);
    } else {
      std::this_thread::sleep_for(settings_.turn_wait);
    }
  }
}

}  // namespace ambrisa::desktop::maintenance
