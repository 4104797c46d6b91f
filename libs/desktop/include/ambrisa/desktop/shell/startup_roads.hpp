#pragma once

// The set-up hook's choice of road, over the window shell it drives: refuse a
// second instance, set up the shell, then show the built-in fallback page,
// show the UI of a remote profile (nothing started), or start the local back
// end and its background tasks.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "ambrisa/desktop/backend_location.hpp"
#include "ambrisa/desktop/shell/app_state.hpp"
#include "ambrisa/desktop/shell/instance_lock.hpp"

namespace ambrisa::desktop::shell {

// What the roads ask of the program around them. The desktop implements it
// over GTK, the web view and the real back end; tests use a recording fake.
class StartupShell {
 public:
  virtual ~StartupShell() = default;
  // The shell's per-user folders.
  virtual std::expected<DesktopFolders, std::string> folders() = 0;
  virtual InstanceLockOutcome acquire_instance_lock(const std::filesystem::path& config_dir) = 0;
  // Another desktop holds the lock: says so and ends the process with exit code 0.
  virtual void end_second_instance() = 0;
  // Keeps the held lock until the program ends.
  virtual void keep_instance_lock(InstanceLock lock) = 0;
  // Window preferences, tray and launch at login; the failure's message.
  virtual std::optional<std::string> set_up_shell(const std::filesystem::path& config_dir) = 0;
  virtual std::expected<BackendLocation, std::string> resolve_location(const DesktopFolders& folders) = 0;
  // Registers the location for the commands.
  virtual void manage_location(const BackendLocation& location) = 0;
  virtual std::expected<std::shared_ptr<AppState>, std::string> start_local_backend(
      const BackendLocation& location) = 0;
  // Registers the running back end for the commands and the media routes.
  virtual void manage_app_state(std::shared_ptr<AppState> state) = 0;
  // The direct-connection coordination loop of the local road.
  virtual void start_direct_connection_loop(const std::shared_ptr<AppState>& state) = 0;
  // Navigates the main window to `address` and shows it.
  virtual void show_page(const std::string& address) = 0;
  virtual void start_local_analysis_services(AppState& state) = 0;
  virtual void start_worker_supervisor(AppState& state) = 0;
};

enum class StartupRoad { SecondInstance, Fallback, Remote, Local, Failed };

struct StartupOutcome {
  StartupRoad road = StartupRoad::Failed;
  // The message that ends the start, on the failed road.
  std::optional<std::string> failure;
};

// Runs the roads over `shell`. `environment` answers AMBRISA_STARTUP_FALLBACK
// (present: the fallback road) and the variables the trace reads.
StartupOutcome run_startup_roads(StartupShell& shell, const EnvironmentLookup& environment);

// The address of the desktop's own web UI.
std::string web_ui_address();

}  // namespace ambrisa::desktop::shell
