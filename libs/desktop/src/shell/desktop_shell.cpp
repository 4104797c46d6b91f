// Window preferences, tray texts and launch at login of the desktop shell.
#include "ambrisa/desktop/shell/desktop_shell.hpp"

#include <sstream>
#include <system_error>

#include "files/text_files.hpp"

namespace ambrisa::desktop::shell {

namespace fs = std::filesystem;

namespace {
const char* bool_text(bool value) { return value ? "true" : "false"; }
}  // namespace

// The indented form, which save() writes to the preferences file.
std::string window_preferences_text(const DesktopWindowPreferences& preferences) {
  return std::string("{\n  \"closeToTray\": ") + bool_text(preferences.close_to_tray) +
         ",\n  \"minimizeToTray\": " + bool_text(preferences.minimize_to_tray) + "\n}";
}

// The same two keys as window_preferences_text(), on one line without spaces.
std::string window_preferences_json(const DesktopWindowPreferences& preferences) {
  return std::string("{\"closeToTray\":") + bool_text(preferences.close_to_tray) +
         ",\"minimizeToTray\":" + bool_text(preferences.minimize_to_tray) + "}";
}

// minimize_flag_ repeats one field of the guarded preferences outside their lock; save() must keep
// the two in step.
WindowPreferencesStore::WindowPreferencesStore(fs::path file, DesktopWindowPreferences loaded)
    : file_(std::move(file)), preferences_(loaded), minimize_flag_(loaded.minimize_to_tray) {}

// Returns a copy taken under the lock, so later saves do not change what the caller holds.
std::expected<DesktopWindowPreferences, std::string> WindowPreferencesStore::read() {
  auto copy = preferences_.copy();
  if (!copy) return std::unexpected(kPoisonedLock);
  return *copy;
}

std::expected<DesktopWindowPreferences, std::string> WindowPreferencesStore::save(
    const DesktopWindowPreferences& preferences) {
  // The file is written while the lock is held. Two saves therefore cannot use the same temporary
  // file at once, and the file and the value in memory change in the same order.
  auto saved = preferences_.with([&](DesktopWindowPreferences& current)
                                     -> std::expected<DesktopWindowPreferences, std::string> {
    auto written = replace_file(file_, json_temporary_path(file_), window_preferences_text(preferences));
    if (!written) return std::unexpected(written.error());
    // Reached after a successful write; on a failed one the old preferences and flag stay in
    // force.
    current = preferences;
    minimize_flag_.store(preferences.minimize_to_tray);
    return current;
  });
  // There are two layers of failure: the outer one means the lock could not be used, the inner one
  // returned below carries the write error.
  if (!saved) return std::unexpected(kPoisonedLock);
  return *saved;
}

// Fails when the folder cannot be created. An unreadable or malformed file is reported to
// diagnostics and replaced by the defaults, so a bad preferences file does not keep the shell from
// starting.
std::expected<std::shared_ptr<WindowPreferencesStore>, std::string> load_window_preferences(
    const fs::path& folder, std::ostream& diagnostics) {
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return std::unexpected(error.message());
  const fs::path file = folder / kWindowPreferencesFile;
  DesktopWindowPreferences preferences;
  auto content = read_whole_file(file);
  // The result has three cases: an error, an empty optional, which leaves the defaults without a
  // message, and the text itself.
  if (!content) {
    diagnostics << "Ambrisa window preferences are unavailable; using defaults: " << content.error() << '\n';
  } else if (*content) {
    auto parsed = json::read_text<DesktopWindowPreferences>(**content);
    if (parsed)
      preferences = *parsed;
    else
      diagnostics << "Ambrisa window preferences could not be read; using defaults: " << parsed.error().text()
                  << '\n';
  }
  return std::make_shared<WindowPreferencesStore>(file, preferences);
}

// A hidden window could not be brought back without a reachable tray, so closing then really
// closes. The same holds when the preferences cannot be read.
bool hide_on_close(WindowPreferencesStore& store, bool tray_reachable) {
  if (!tray_reachable) return false;
  auto preferences = store.read();
  return preferences && preferences->close_to_tray;
}

// Codes are compared whole: "fr" gives French, while "fr-CA" falls through to English.
TrayTexts tray_texts(std::string_view language) {
  if (language == "zh") return {"打开 Ambrisa", "退出 Ambrisa"};
  if (language == "fr") return {"Ouvrir Ambrisa", "Quitter Ambrisa"};
  if (language == "es") return {"Abrir Ambrisa", "Salir de Ambrisa"};
  return {"Open Ambrisa", "Quit Ambrisa"};
}

// Stops at the first failure. If setting the second text fails, the first has already changed.
std::expected<void, std::string> set_tray_menu_language(std::string_view language, TrayMenu& menu) {
  const TrayTexts texts = tray_texts(language);
  if (auto done = menu.set_open_text(texts.open); !done) return done;
  return menu.set_quit_text(texts.quit);
}

std::expected<fs::path, std::string> autostart_entry_path(const EnvironmentLookup& env) {
  auto folders = desktop_folders(env);
  if (!folders) return std::unexpected(folders.error());
  // The configuration folder is <config home>/<bundle id>; autostart is its sibling.
  return folders->config_dir.parent_path() / "autostart" / (std::string(kBundleIdentifier) + ".desktop");
}

std::string desktop_entry_exec(const fs::path& program) {
  // Inside a quoted argument ", `, $ and \ take a backslash; the value is
  // then a string value, whose own escaping doubles every backslash; a
  // literal % is written %%.
  std::string quoted = "\"";
  for (char c : program.string()) {
    if (c == '"' || c == '`' || c == '$') {
      // The literal stands for two backslashes. A path character $ thus becomes \\$ in the file;
      // reading the string value leaves \$, and reading the quoted argument leaves $.
      quoted += "\\\\";
      quoted += c;
    } else if (c == '\\') {
      // Four backslashes for one in the path: string unescaping halves them to two, and argument
      // unquoting to one.
      quoted += "\\\\\\\\";
    } else if (c == '%') {
      // A single % would start a field code such as %f.
      quoted += "%%";
    } else {
      quoted += c;
    }
  }
  return quoted + "\"";
}

// Launch at login counts as on when the entry exists and neither of the two switch-off lines
// appears in it. Lines are compared whole, and an absent entry means off.
std::expected<bool, std::string> XdgAutostart::is_enabled() {
  auto content = read_whole_file(entry_);
  if (!content) return std::unexpected(content.error());
  if (!*content) return false;
  std::istringstream lines(**content);
  for (std::string line; std::getline(lines, line);) {
    if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return false;
  }
  return true;
}

std::expected<void, std::string> XdgAutostart::enable() {
  const std::string program = program_.string();
  // A line break in the path would end the Exec line and turn the rest into further lines of the
  // entry, so such a path is refused before anything is written.
  if (program.empty() || program.find_first_of("\n\r") != std::string::npos)
    return std::unexpected("The program path cannot be written to a login entry: " + program);
  std::error_code error;
  fs::create_directories(entry_.parent_path(), error);
  if (error) return std::unexpected(error.message());
  const std::string text = "[Desktop Entry]\nType=Application\nName=Ambrisa\nExec=" + desktop_entry_exec(program_) +
                           "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  fs::path temporary = entry_;
  // The suffix is appended, not exchanged, so the temporary file sits beside the entry, and its
  // name does not end in ".desktop" as autostart entries must.
  temporary += ".tmp";
  return replace_file(entry_, temporary, text);
}

std::expected<void, std::string> XdgAutostart::disable() {
  std::error_code error;
  // Removing a file that does not exist is not an error here, so disabling twice succeeds.
  fs::remove(entry_, error);
  if (error) return std::unexpected(error.message());
  return {};
}

std::expected<bool, std::string> launch_at_login_status(AutostartFacility& facility) { return facility.is_enabled(); }

// The answer is read back from the facility after the switch, so the caller gets the state in
// force and not merely the one it asked for.
std::expected<bool, std::string> set_launch_at_login(AutostartFacility& facility, bool enabled) {
  auto switched = enabled ? facility.enable() : facility.disable();
  if (!switched) return std::unexpected(switched.error());
  return launch_at_login_status(facility);
}

}  // namespace ambrisa::desktop::shell
