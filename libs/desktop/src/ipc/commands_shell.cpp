// The desktop shell's synchronous commands: window preferences, the tray
// menu's language and launch at login.
#include <nlohmann/json.hpp>

#include "ambrisa/desktop/ipc/commands.hpp"
#include "ambrisa/desktop/shell/desktop_shell.hpp"

namespace ambrisa::desktop::ipc {
namespace {

using namespace shell;

// Reads the stored preferences and the live launch-at-login status into one reply. A missing state
// or an unreadable store fails the command, but a failed status query does not.
CommandResult desktop_window_preferences(CommandCall& call) {
  auto store = call.state<WindowPreferencesStore>();
  if (!store) return std::unexpected(store.error());
  auto preferences = (*store)->read();
  if (!preferences) return std::unexpected(preferences.error());
  auto launch = call.state<LaunchAtLogin>();
  if (!launch) return std::unexpected(launch.error());
  auto status = launch_at_login_status(*(*launch)->facility);
  // When the status query fails, launchAtLogin is false and launchAtLoginError holds the text; on
  // success the error is null. Both branches of that conditional are wrapped as ordered_json
  // because they must share one type.
  nlohmann::ordered_json view{{"closeToTray", preferences->close_to_tray},
                              {"minimizeToTray", preferences->minimize_to_tray},
                              {"launchAtLogin", status ? *status : false},
                              {"launchAtLoginError", status ? nlohmann::ordered_json(nullptr)
                                                            : nlohmann::ordered_json(status.error())}};
  return view.dump();
}

// Both flags are required and are read before anything is saved, so a bad second argument leaves
// the stored preferences untouched. The reply is built from what the store returned, not from the
// arguments.
CommandResult save_desktop_window_preferences(CommandCall& call) {
  auto store = call.state<WindowPreferencesStore>();
  if (!store) return std::unexpected(store.error());
  auto close_to_tray = call.arg<bool>("closeToTray");
  if (!close_to_tray) return std::unexpected(close_to_tray.error());
  auto minimize_to_tray = call.arg<bool>("minimizeToTray");
  if (!minimize_to_tray) return std::unexpected(minimize_to_tray.error());
  auto saved = (*store)->save(DesktopWindowPreferences{*close_to_tray, *minimize_to_tray});
  if (!saved) return std::unexpected(saved.error());
  return window_preferences_json(*saved);
}

CommandResult desktop_set_language(CommandCall& call) {
  auto items = call.state<TrayMenuItems>();
  if (!items) return std::unexpected(items.error());
  auto language = call.arg<std::string>("language");
  if (!language) return std::unexpected(language.error());
  if (auto done = set_tray_menu_language(*language, *(*items)->menu); !done) return std::unexpected(done.error());
  // Replies are JSON text, so a command without a result answers with the literal null.
  return "null";
}

CommandResult set_desktop_launch_at_login(CommandCall& call) {
  auto launch = call.state<LaunchAtLogin>();
  if (!launch) return std::unexpected(launch.error());
  auto enabled = call.arg<bool>("enabled");
  if (!enabled) return std::unexpected(enabled.error());
  auto state = set_launch_at_login(*(*launch)->facility, *enabled);
  if (!state) return std::unexpected(state.error());
  // Answers with the state that set_launch_at_login returned, not with the requested value.
  return *state ? "true" : "false";
}

}  // namespace

// The names given here are the ones callers use; the functions themselves stay private to this
// file.
void add_shell_commands(HandlerSet& handlers) {
  handlers.add("desktop_window_preferences", desktop_window_preferences);
  handlers.add("save_desktop_window_preferences", save_desktop_window_preferences);
  handlers.add("desktop_set_language", desktop_set_language);
  handlers.add("set_desktop_launch_at_login", set_desktop_launch_at_login);
}

}  // namespace ambrisa::desktop::ipc
