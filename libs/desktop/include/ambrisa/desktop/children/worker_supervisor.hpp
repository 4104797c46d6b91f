#pragma once

// Keeps one worker `tessit --watch` running against the local catalog:
// starts it from the current configuration, records its state, restarts it
// with a growing back-off when it ends and at once when asked to.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "ambrisa/desktop/children/child_process.hpp"
#include "ambrisa/desktop/children/worker_status.hpp"
#include "ambrisa/desktop/guarded.hpp"
#include "ambrisa/platform/uuid.hpp"

namespace ambrisa::desktop::children {

struct WorkerConfiguration {
  std::optional<std::uint64_t> thumbnail_cache_limit;
  std::filesystem::path executable;
  std::string database_url;
  std::filesystem::path cache_root;
  std::filesystem::path runtime_root;
  std::filesystem::path credentials_file;
  std::vector<std::string> capabilities;
  platform::Uuid space_id;
  std::uint32_t grid_thumbnail_size = 500;
  std::uint32_t preview_thumbnail_size = 1440;
};

// Settings that every child started from now on receives. They live here,
// never in the desktop's own environment (changing that while other threads
// run is undefined behaviour).
struct ChildEnvironment {
  // AMBRISA_ONNX_EXECUTION_PROVIDER; none: the child inherits the desktop's value.
  std::optional<std::string> onnx_execution_provider;
};

// The variables of `environment` that are set.
std::vector<std::pair<std::string, std::string>> child_environment_variables(const ChildEnvironment& environment);

// The worker's command: the executable with --watch and its variables.
ChildSpec worker_command(const WorkerConfiguration& configuration, const ChildEnvironment& environment);

// A wake-up with at most one stored permit.
class RestartSignal {
 public:
  void notify();
  // Takes the permit when there is one, waiting at most `timeout` for it.
  bool take(std::chrono::milliseconds timeout);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool permit_ = false;
};

// The back-off after a failed start: twice the last delay, at most 30 s.
std::chrono::seconds backoff_after_failed_start(std::chrono::seconds current);
// The back-off after an end: 1 s after a run of 30 s or more, else doubled.
std::chrono::seconds backoff_after_end(std::chrono::seconds current, std::chrono::seconds ran);

// A started worker as the supervisor watches it.
class WatchedWorker {
 public:
  virtual ~WatchedWorker() = default;  // kills a worker still running
  virtual std::uint32_t pid() const = 0;
};

// What the supervisor needs of the world; tests give it a fake clock.
class SupervisorWorld {
 public:
  virtual ~SupervisorWorld() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  // Sleeps, or returns early when stop is requested.
  virtual void sleep(std::chrono::seconds delay, const std::stop_token& stop) = 0;
  virtual std::expected<std::unique_ptr<WatchedWorker>, std::string> start(const ChildSpec& command) = 0;
  // Waits for the worker's end or the restart signal (then terminates the
  // worker); the end's text, "worker exited with ..." or "worker wait failed:
  // ...", or none when stop was requested.
  virtual std::optional<std::string> watch(WatchedWorker& worker, RestartSignal& restart,
                                           const std::stop_token& stop) = 0;
};

// Real processes and the real clock.
std::unique_ptr<SupervisorWorld> process_world();

struct SupervisorShares {
  std::shared_ptr<Guarded<WorkerConfiguration>> configuration;
  std::shared_ptr<Guarded<WorkerStatus>> status;
  std::shared_ptr<RestartSignal> restart;
  std::shared_ptr<Guarded<ChildEnvironment>> environment;
};

// The supervisor's loop; returns when stop is requested.
void run_worker_supervisor(SupervisorShares shares, SupervisorWorld& world, const std::stop_token& stop);

// The supervisor on a thread of its own. Destroying it (or stop()) ends the
// loop and kills the worker it watches.
class WorkerSupervisor {
 public:
  WorkerSupervisor(SupervisorShares shares, std::unique_ptr<SupervisorWorld> world);
  ~WorkerSupervisor();
  // Requests the end and waits at most `timeout`; true when it ended.
  bool stop(std::chrono::milliseconds timeout);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace ambrisa::desktop::children
