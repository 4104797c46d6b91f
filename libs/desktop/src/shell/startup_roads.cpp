/*
 * Takes the shell through startup and reports which road it ended on. Folders, instance lock and
 * shell setup come first; then the fallback variable and, after it, the saved settings choose
 * between the built-in page, a remote server and a local back end. A failing step ends the run at
 * once and hands back its message.
 */
#include "ambrisa/desktop/shell/startup_roads.hpp"

#include "ambrisa/desktop/protocol/scheme.hpp"
#include "ambrisa/desktop/settings_files.hpp"
#include "ambrisa/desktop/shell/backend_trace.hpp"
#include "ambrisa/desktop/shell/fallback_page.hpp"

namespace ambrisa::desktop::shell {

std::string web_ui_address() { return std::string(protocol::kOrigin) + "/index.html"; }

StartupOutcome run_startup_roads(StartupShell& shell, const EnvironmentLookup& environment) {
  auto fail = [](std::string message) { return StartupOutcome{StartupRoad::Failed, std::move(message)}; };
  auto folders = shell.folders();
  if (!folders) return fail(folders.error());

  auto outcome = shell.acquire_instance_lock(folders->config_dir);
  if (std::holds_alternative<InstanceLockBusy>(outcome)) {
    shell.end_second_instance();
    return {StartupRoad::SecondInstance, std::nullopt};
  }
  if (auto* failure = std::get_if<InstanceLockFailed>(&outcome)) return fail(failure->message);
  // The lock is moved into the shell because the local outcome ends with this function.
  shell.keep_instance_lock(std::move(std::get<InstanceLock>(outcome)));
  if (auto failed = shell.set_up_shell(folders->config_dir)) return fail(*failed);

  // The fallback road: the small built-in page, no back end.
  if (environment("AMBRISA_STARTUP_FALLBACK")) {
    shell.show_page(startup_fallback_page());
    return {StartupRoad::Fallback, std::nullopt};
  }

  auto location = shell.resolve_location(*folders);
  if (!location) return fail(location.error());
  shell.manage_location(*location);
  auto settings = load_tev_desktop_settings(location->settings_file);
  if (!settings) return fail(settings.error());

  if (settings->active_backend_id) {
    // A remote profile: nothing is started here; the page talks to the server.
    append_backend_trace("setup_remote_profile_active");
    shell.show_page(web_ui_address());
    return {StartupRoad::Remote, std::nullopt};
  }
  append_backend_trace("setup_local_profile_active");
  auto state = shell.start_local_backend(*location);
  if (!state) return fail(state.error());
  shell.manage_app_state(*state);
  shell.start_direct_connection_loop(*state);
  // Shown before the analysis services and the worker supervisor are started, so the page does not
  // wait for them.
  shell.show_page(web_ui_address());
  shell.start_local_analysis_services(**state);
  shell.start_worker_supervisor(**state);
  return {StartupRoad::Local, std::nullopt};
}

}  // namespace ambrisa::desktop::shell
