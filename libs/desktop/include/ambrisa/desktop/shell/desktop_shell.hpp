#pragma once

// The desktop shell's own state around the main window: the window
// preferences kept in `window-preferences.json`, the tray menu and its texts
// by language, and launch at login through an XDG autostart entry.

#include <atomic>
#include <expected>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "ambrisa/desktop/backend_location.hpp"
#include "ambrisa/desktop/guarded.hpp"
#include "ambrisa/json/json.hpp"

namespace ambrisa::desktop::shell {

inline constexpr const char* kWindowPreferencesFile = "window-preferences.json";
inline constexpr const char* kPoisonedLock = "poisoned lock: another task failed inside";

struct DesktopWindowPreferences {
  bool close_to_tray = true;
  bool minimize_to_tray = false;
  bool operator==(const DesktopWindowPreferences&) const = default;
};

inline const auto& describe(json::Tag<DesktopWindowPreferences>) {
  using R = DesktopWindowPreferences;
  static const auto d = json::record<R>("DesktopWindowPreferences", json::lenient,
                                        json::field("closeToTray", &R::close_to_tray, json::defaults_to(true)),
                                        json::field("minimizeToTray", &R::minimize_to_tray, json::defaults_to(false)));
  return d;
}

// The four-line written form of the file (no line break after the brace).
std::string window_preferences_text(const DesktopWindowPreferences& preferences);
// The compact form of replies: closeToTray, minimizeToTray.
std::string window_preferences_json(const DesktopWindowPreferences& preferences);

// The preferences in memory, with the minimise-to-tray flag that the minimise
// watcher reads without the lock. The flag always equals minimizeToTray.
class WindowPreferencesStore {
 public:
  WindowPreferencesStore(std::filesystem::path file, DesktopWindowPreferences loaded);

  const std::filesystem::path& file() const { return file_; }
  // The pair under the lock, or the broken lock's message.
  std::expected<DesktopWindowPreferences, std::string> read();
  // Writes the file through `window-preferences.json.tmp` and a rename while
  // holding the lock, then takes the values; on failure memory is unchanged.
  std::expected<DesktopWindowPreferences, std::string> save(const DesktopWindowPreferences& preferences);
  bool minimize_to_tray() const { return minimize_flag_.load(); }
  // Marks the lock unusable, as a holder that failed inside would.
  void mark_broken() { preferences_.mark_broken(); }

 private:
  std::filesystem::path file_;
  Guarded<DesktopWindowPreferences> preferences_;
  std::atomic<bool> minimize_flag_;
};

// Creates the folder and reads the file in it. A missing file gives the
// defaults silently; an unreadable or malformed one gives the defaults and one
// line on `diagnostics`. The file is never rewritten here. Fails only when the
// folder cannot be created.
std::expected<std::shared_ptr<WindowPreferencesStore>, std::string> load_window_preferences(
    const std::filesystem::path& folder, std::ostream& diagnostics);

// What the main window does when the user closes it: hide it only when the
// preference asks for it and the tray icon can bring it back.
bool hide_on_close(WindowPreferencesStore& store, bool tray_reachable);

// The tray menu as the window shell keeps it: two items whose texts change
// after creation. Each setter answers the shell's error text on failure.
class TrayMenu {
 public:
  virtual ~TrayMenu() = default;
  virtual std::expected<void, std::string> set_open_text(const std::string& text) = 0;
  virtual std::expected<void, std::string> set_quit_text(const std::string& text) = 0;
};

// The registered tray menu of the shell.
struct TrayMenuItems {
  std::shared_ptr<TrayMenu> menu;
};

inline constexpr const char* kTrayOpenId = "ambrisa-open";
inline constexpr const char* kTrayQuitId = "ambrisa-quit";

struct TrayTexts {
  std::string open;
  std::string quit;
};
// zh, fr and es exactly; every other code the English texts.
TrayTexts tray_texts(std::string_view language);
// Sets the open item's text, then the quit item's; the first failure ends it.
std::expected<void, std::string> set_tray_menu_language(std::string_view language, TrayMenu& menu);

// The shell's launch-at-login facility.
class AutostartFacility {
 public:
  virtual ~AutostartFacility() = default;
  virtual std::expected<bool, std::string> is_enabled() = 0;
  virtual std::expected<void, std::string> enable() = 0;
  virtual std::expected<void, std::string> disable() = 0;
};

// Launch at login as the XDG autostart entry `<autostart dir>/<bundle id>.desktop`
// that starts `program`.
class XdgAutostart final : public AutostartFacility {
 public:
  XdgAutostart(std::filesystem::path entry, std::filesystem::path program)
      : entry_(std::move(entry)), program_(std::move(program)) {}
  const std::filesystem::path& entry() const { return entry_; }
  std::expected<bool, std::string> is_enabled() override;
  std::expected<void, std::string> enable() override;
  std::expected<void, std::string> disable() override;

 private:
  std::filesystem::path entry_;
  std::filesystem::path program_;
};

// $XDG_CONFIG_HOME/autostart/<bundle id>.desktop (else ~/.config/autostart/…).
std::expected<std::filesystem::path, std::string> autostart_entry_path(const EnvironmentLookup& env);
// The Exec value that runs `program` with no arguments, quoted as desktop
// entries require.
std::string desktop_entry_exec(const std::filesystem::path& program);

// The registered launch-at-login facility of the shell.
struct LaunchAtLogin {
  std::shared_ptr<AutostartFacility> facility;
};

// Whether the program starts at login; the facility's error text on failure.
std::expected<bool, std::string> launch_at_login_status(AutostartFacility& facility);
// Switches the facility and answers the state read again afterwards.
std::expected<bool, std::string> set_launch_at_login(AutostartFacility& facility, bool enabled);

}  // namespace ambrisa::desktop::shell
