/*
 * Runs start-up by lending the shared start-up roads a shell made of the real window, tray and
 * back end. Setup::run builds a RoadShell and hands it to run_startup_roads, which calls back
 * through the overrides. What has to outlive that call, namely the instance lock, the tray and the
 * back-end state, is kept in Setup's members or its state registry, because the RoadShell is a
 * local of run. media_handler and shutdown work later from that stored state, so they do something
 * only once a back end's state has been stored.
 */
#include "setup.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <system_error>

#include "ambrisa/desktop/backend_location.hpp"
#include "ambrisa/desktop/protocol/media_routes.hpp"
#include "ambrisa/desktop/settings_files.hpp"
#include "ambrisa/desktop/shell/app_state.hpp"
#include "ambrisa/desktop/shell/backend_trace.hpp"
#include "ambrisa/desktop/shell/desktop_shell.hpp"
#include "ambrisa/desktop/shell/fallback_page.hpp"
#include "ambrisa/desktop/shell/local_backend.hpp"
#include "ambrisa/desktop/shell/startup_roads.hpp"
#include "ambrisa/desktop/shell/direct_connection.hpp"
#include "ambrisa/platform/environment.hpp"

namespace ambrisa::halvane {
namespace {

using namespace std::chrono_literals;

}  // namespace

namespace shell = desktop::shell;

// The roads over the real window and back end.
class Setup::RoadShell final : public shell::StartupShell {
 public:
  RoadShell(Setup& setup, Window& window) : setup_(setup), window_(window) {}

  std::expected<desktop::DesktopFolders, std::string> folders() override {
    return desktop::desktop_folders(desktop::process_environment());
  }
  shell::InstanceLockOutcome acquire_instance_lock(const std::filesystem::path& config_dir) override {
    return shell::acquire_instance_lock(config_dir, 3000ms);
  }
  // std::exit does not unwind the stack, so the callers' locals, such as the RoadShell in run, are
  // not destroyed.
  void end_second_instance() override {
    std::fputs(shell::kAlreadyRunningLine, stderr);
    std::exit(0);
  }
  // The lock moves into the Setup and is held as long as the Setup lives; left in the parameter it
  // would end with this call.
  void keep_instance_lock(shell::InstanceLock lock) override { setup_.lock_ = std::move(lock); }
  std::optional<std::string> set_up_shell(const std::filesystem::path& config_dir) override {
    return setup_.setup_desktop_shell(window_, config_dir);
  }
  std::expected<desktop::BackendLocation, std::string> resolve_location(
      const desktop::DesktopFolders& folders) override {
    return desktop::resolve_backend_location(folders, desktop::process_environment());
  }
  void manage_location(const desktop::BackendLocation& location) override {
    setup_.states.manage(std::make_shared<desktop::BackendLocation>(location));
  }
  std::expected<std::shared_ptr<shell::AppState>, std::string> start_local_backend(
      const desktop::BackendLocation& location) override {
    return shell::start_local_backend(location);
  }
  // Two owners share the state: app_ serves shutdown, the registry serves lookups by type such as
  // the one in media_handler. app_ must be set first, since the next line moves the pointer away.
  void manage_app_state(std::shared_ptr<shell::AppState> state) override {
    setup_.app_ = state;
    setup_.states.manage(std::move(state));
  }
  void start_direct_connection_loop(const std::shared_ptr<shell::AppState>& state) override {
    shell::start_direct_connection_loop(*state);
  }
  void show_page(const std::string& address) override {
    window_.load(address);
    window_.show();
  }
  void start_local_analysis_services(shell::AppState& state) override {
    shell::start_local_analysis_services(state);
  }
  void start_worker_supervisor(shell::AppState& state) override { shell::start_worker_supervisor(state); }

 private:
  Setup& setup_;
  Window& window_;
};

std::optional<std::string> Setup::run(Window& window) {
  RoadShell roads(*this, window);
  auto outcome = shell::run_startup_roads(roads, desktop::process_environment());
  if (outcome.road != shell::StartupRoad::Failed) return std::nullopt;
  failed_ = true;
  return outcome.failure;
}

std::optional<std::string> Setup::setup_desktop_shell(Window& window, const std::filesystem::path& config_dir) {
  auto store = shell::load_window_preferences(config_dir, std::cerr);
  if (!store) return store.error();
  states.manage(*store);
  // The tray keeps a reference to the window, so the window must outlive it. Quitting only ends
  // the GTK main loop; control then returns to the code that runs the loop.
  tray_ = std::make_shared<Tray>([&window] { window.restore(); }, [] { gtk_main_quit(); });
  states.manage(std::make_shared<shell::TrayMenuItems>(shell::TrayMenuItems{tray_}));

  auto entry = shell::autostart_entry_path(desktop::process_environment());
  if (!entry) return entry.error();
  std::error_code error;
  // On Linux this link names the running executable, which the autostart entry needs. The
  // error_code form reports a failed read as a value instead of throwing.
  std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return "Ambrisa could not find its own program file: " + error.message();
  states.manage(std::make_shared<shell::LaunchAtLogin>(
      shell::LaunchAtLogin{std::make_shared<shell::XdgAutostart>(*entry, program)}));

  // The window goes to the tray only while the tray can bring it back.
  window.on_close([&window, store = *store, tray = tray_] {
    // The handler shares ownership of the preferences and the tray. Both are asked at each close,
    // so if the tray host has gone since start-up, closing quits instead of hiding.
    if (shell::hide_on_close(*store, tray->reachable()))
      window.hide();
    else
      gtk_main_quit();
  });
  window.on_minimized([&window, store = *store, tray = tray_] {
    if (store->minimize_to_tray() && tray->reachable()) window.hide();
  });
  return std::nullopt;
}

desktop::protocol::MediaHandler Setup::media_handler() const {
  // Without a local back end or its library the result is an empty handler, which the caller must
  // test before calling.
  auto app = states.get<desktop::shell::AppState>();
  if (!app || !app->library_context) return {};
  desktop::protocol::MediaContext context{app->library_context, app->space_id, app->cache_root};
  return [context](const desktop::protocol::ProtocolRequest& request) {
    return desktop::protocol::serve_media_protocol(context, request);
  };
}

void Setup::shutdown() {
  // app_ stays null on the roads that start no local back end, and there is then nothing to stop.
  if (app_) desktop::shell::stop_local_backend(*app_);
}

}  // namespace ambrisa::halvane
