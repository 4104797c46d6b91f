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
#include "ambrisa/platform/environment.hpp"

namespace ambrisa::halvane {
namespace {

using namespace std::chrono_literals;

}  // namespace

std::optional<std::string> Setup::run(Window& window) {
  auto fail = [this](std::string message) {
    failed_ = true;
    return std::optional<std::string>(std::move(message));
  };
  const desktop::EnvironmentLookup environment = desktop::process_environment();
  auto folders = desktop::desktop_folders(environment);
  if (!folders) return fail(folders.error());

  auto outcome = desktop::shell::acquire_instance_lock(folders->config_dir, 3000ms);
  if (std::holds_alternative<desktop::shell::InstanceLockBusy>(outcome)) {
    std::fputs(desktop::shell::kAlreadyRunningLine, stderr);
    std::exit(0);
  }
  if (auto* failure = std::get_if<desktop::shell::InstanceLockFailed>(&outcome)) return fail(failure->message);
  lock_ = std::move(std::get<desktop::shell::InstanceLock>(outcome));
  if (auto failed = setup_desktop_shell(window, folders->config_dir); failed) return fail(*failed);

  // The fallback road: the small built-in page, no back end.
  if (platform::env("AMBRISA_STARTUP_FALLBACK")) {
    window.load(desktop::shell::startup_fallback_page());
    window.show();
    return std::nullopt;
  }

  auto location = desktop::resolve_backend_location(*folders, environment);
  if (!location) return fail(location.error());
  states.manage(std::make_shared<desktop::BackendLocation>(*location));
  auto settings = desktop::load_tev_desktop_settings(location->settings_file);
  if (!settings) return fail(settings.error());

  if (settings->active_backend_id) {
    // A remote profile: nothing is started here; the page talks to the server.
    desktop::shell::append_backend_trace("setup_remote_profile_active");
    window.load(std::string(desktop::protocol::kOrigin) + "/index.html");
    window.show();
    return std::nullopt;
  }
  desktop::shell::append_backend_trace("setup_local_profile_active");
  auto state = desktop::shell::start_local_backend(*location);
  if (!state) return fail(state.error());
  app_ = *state;
  states.manage(app_);
  window.load(std::string(desktop::protocol::kOrigin) + "/index.html");
  window.show();
  desktop::shell::start_worker_supervisor(*app_);
  desktop::shell::start_local_analysis_services(*app_);
  return std::nullopt;
}

std::optional<std::string> Setup::setup_desktop_shell(Window& window, const std::filesystem::path& config_dir) {
  namespace shell = desktop::shell;
  auto store = shell::load_window_preferences(config_dir, std::cerr);
  if (!store) return store.error();
  states.manage(*store);
  tray_ = std::make_shared<Tray>([&window] { window.restore(); }, [] { gtk_main_quit(); });
  states.manage(std::make_shared<shell::TrayMenuItems>(shell::TrayMenuItems{tray_}));

  auto entry = shell::autostart_entry_path(desktop::process_environment());
  if (!entry) return entry.error();
  std::error_code error;
  std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return "Ambrisa could not find its own program file: " + error.message();
  states.manage(std::make_shared<shell::LaunchAtLogin>(
      shell::LaunchAtLogin{std::make_shared<shell::XdgAutostart>(*entry, program)}));

  // The window goes to the tray only while the tray can bring it back.
  window.on_close([&window, store = *store, tray = tray_] {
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
  auto app = states.get<desktop::shell::AppState>();
  if (!app || !app->library_context) return {};
  desktop::protocol::MediaContext context{app->library_context, app->space_id, app->cache_root};
  return [context](const desktop::protocol::ProtocolRequest& request) {
    return desktop::protocol::serve_media_protocol(context, request);
  };
}

void Setup::shutdown() {
  if (app_) desktop::shell::stop_local_backend(*app_);
}

}  // namespace ambrisa::halvane
