/*
 * Checks the desktop shell's commands for window preferences, tray texts and launch at login. A
 * fixture puts the real preferences store and autostart entry in a temporary folder, adds a
 * recording tray menu, and registers all three as states for a dispatcher. Tests send commands by
 * name, then compare the JSON reply with the file, the store in memory or the menu. Tests outside
 * the fixture cover loading damaged preferences, Exec quoting and an autostart facility that
 * fails.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "ambrisa/desktop/shell/desktop_shell.hpp"
#include "desktop_test_support.hpp"
#include "ipc_test_support.hpp"

namespace ambrisa::desktop::shell {
namespace {

namespace fs = std::filesystem;
using desktop_test::read_file;
using desktop_test::TempFolder;
using desktop_test::write_file;

// Stands in for the tray menu. A setter told to fail returns before storing, so the old text shows
// that the change did not arrive. Separate flags let a test fail the second step after the first
// has succeeded.
struct RecordingMenu : TrayMenu {
  std::string open = "Open Ambrisa";
  std::string quit = "Quit Ambrisa";
  bool fail_open = false;
  bool fail_quit = false;
  std::expected<void, std::string> set_open_text(const std::string& text) override {
    if (fail_open) return std::unexpected("menu item is gone");
    open = text;
    return {};
  }
  std::expected<void, std::string> set_quit_text(const std::string& text) override {
    if (fail_quit) return std::unexpected("menu item is gone");
    quit = text;
    return {};
  }
};

// Fails on reading the state and on enabling, with different texts, so a test can tell which call
// produced the error.
struct FailingAutostart : AutostartFacility {
  std::expected<bool, std::string> is_enabled() override { return std::unexpected("autostart folder is unreadable"); }
  std::expected<void, std::string> enable() override { return std::unexpected("autostart folder is read-only"); }
  std::expected<void, std::string> disable() override { return {}; }
};

// googletest builds a new fixture for each test, so every test starts with an empty folder and
// default preferences. The constructor body runs after all members below are initialised, which is
// why it can already use the folder, the menu and the registry.
class ShellCommands : public ::testing::Test {
 protected:
  ShellCommands() {
    xdg_config = temp.path / "xdg-config";
    std::ostringstream quiet;
    // Nothing exists under this folder yet, so the store starts with closeToTray on and
    // minimizeToTray off, and the quiet stream stays empty.
    store = *load_window_preferences(xdg_config / kBundleIdentifier, quiet);
    // The lookup function replaces the process environment, so the entry lands in the temporary
    // folder and not in the autostart folder of whoever runs the tests.
    auto entry = autostart_entry_path([this](std::string_view name) -> std::optional<std::string> {
      if (name == "XDG_CONFIG_HOME") return xdg_config.string();
      if (name == "HOME") return temp.path.string();
      return std::nullopt;
    });
    // googletest's ASSERT macros cannot be used in a constructor, so a failure here is thrown.
    if (!entry) throw std::runtime_error(entry.error());
    autostart = std::make_shared<XdgAutostart>(*entry, program);
    // The fixture keeps its own pointers to the same objects, so a test can inspect or break
    // exactly what the commands work on.
    states.manage(store);
    states.manage(std::make_shared<TrayMenuItems>(TrayMenuItems{menu}));
    states.manage(std::make_shared<LaunchAtLogin>(LaunchAtLogin{autostart}));
  }
  ipc::Reply call(std::string name, std::string args = "{}") {
    return desktop::testing::call(dispatcher, tasks, std::move(name), std::move(args));
  }

  TempFolder temp;
  fs::path xdg_config;
  // The space in the path makes the Exec line depend on quoting.
  fs::path program = "/opt/Ambrisa Desktop/bin/halvane";
  std::shared_ptr<WindowPreferencesStore> store;
  std::shared_ptr<XdgAutostart> autostart;
  std::shared_ptr<RecordingMenu> menu = std::make_shared<RecordingMenu>();
  // The registry and the queue must stay above the dispatcher, which is built from them and has to
  // be destroyed first.
  ipc::StateRegistry states;
  desktop::testing::QueuedTasks tasks;
  ipc::Dispatcher dispatcher{ipc::build_handlers(), tasks.runner(), ipc::CommandEnvironment{&states, nullptr, {}}};
};

TEST(WindowPreferencesFile, LoadingFallsBackToDefaultsWithOneLine) {
  struct Case {
    // No value means that neither the file nor its folder is created.
    std::optional<std::string> content;
    DesktopWindowPreferences expected;
    std::string diagnostic;  // prefix of the line on the diagnostics stream, empty for none
  };
  const std::string unreadable = "Ambrisa window preferences could not be read; using defaults: ";
  // The expected pairs are closeToTray, then minimizeToTray. An absent key takes its own default:
  // minimizeToTray alone gives true, true. One bad part discards the whole record: closeToTray
  // given twice as false still ends as true, the default.
  const std::vector<Case> cases = {
      {std::nullopt, {true, false}, ""},
      {"{}", {true, false}, ""},
      {"{\"minimizeToTray\": true, \"windowWidth\": 1200}", {true, true}, ""},
      {"{\"closeToTray\": false, \"extra\": [1, {\"a\": null}]} \n\t", {false, false}, ""},
      {"{\"closeToTray\": \"no\"}", {true, false}, unreadable},
      {"{\"closeToTray\": false} x", {true, false}, unreadable},
      {"{\"closeToTray\": false, \"closeToTray\": false}", {true, false}, unreadable},
      {"true", {true, false}, unreadable},
  };
  for (const Case& c : cases) {
    TempFolder temp;
    const fs::path folder = temp.path / "config" / kBundleIdentifier;
    if (c.content) write_file(folder / kWindowPreferencesFile, *c.content);
    std::ostringstream diagnostics;
    auto store = load_window_preferences(folder, diagnostics);
    // Damaged content is not a load error. The caller gets a usable store, and the problem shows
    // only on the diagnostics stream.
    ASSERT_TRUE(store) << store.error();
    EXPECT_EQ(*(*store)->read(), c.expected) << c.content.value_or("<missing>");
    EXPECT_EQ((*store)->minimize_to_tray(), c.expected.minimize_to_tray);
    if (c.diagnostic.empty()) {
      EXPECT_EQ(diagnostics.str(), "") << c.content.value_or("<missing>");
    } else {
      const std::string line = diagnostics.str();
      // rfind with position 0 matches only at the start, so this is a prefix test. The parser's
      // detail after the prefix may vary.
      EXPECT_EQ(line.rfind(c.diagnostic, 0), 0u) << line;
      // One newline in all: the detail must stay on the same line as the prefix.
      EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
    }
    // Loading never writes: a missing file stays missing, a bad one stays as it was.
    if (c.content)
      EXPECT_EQ(read_file(folder / kWindowPreferencesFile), *c.content);
    else
      EXPECT_FALSE(fs::exists(folder / kWindowPreferencesFile));
  }
}

TEST(WindowPreferencesFile, MessagesNameTheKeyAndTheRecord) {
  TempFolder temp;
  const fs::path folder = temp.path / "prefs";
  // Overwrites the same file on each call and returns just the diagnostics; the loaded store is
  // not needed here.
  auto message_for = [&](const std::string& content) {
    write_file(folder / kWindowPreferencesFile, content);
    std::ostringstream diagnostics;
    (void)load_window_preferences(folder, diagnostics);
    return diagnostics.str();
  };
  EXPECT_NE(message_for("{\"closeToTray\": true, \"closeToTray\": false}").find("closeToTray"), std::string::npos);
  EXPECT_NE(message_for("true").find("struct DesktopWindowPreferences"), std::string::npos);
}

TEST_F(ShellCommands, SaveWritesTheFourLineFileAndTheViewFollows) {
  // The view joins two sources: the preferences in the store and the state of the autostart entry.
  // The save command below replies with the preferences alone.
  EXPECT_EQ(call("desktop_window_preferences").value,
            R"({"closeToTray":true,"minimizeToTray":false,"launchAtLogin":false,"launchAtLoginError":null})");
  ipc::Reply saved = call("save_desktop_window_preferences", R"({"closeToTray":false,"minimizeToTray":true})");
  ASSERT_TRUE(saved.ok) << saved.value;
  EXPECT_EQ(saved.value, R"({"closeToTray":false,"minimizeToTray":true})");
  // The file is indented and ends without a newline, so an exact comparison is possible.
  EXPECT_EQ(read_file(store->file()), "{\n  \"closeToTray\": false,\n  \"minimizeToTray\": true\n}");
  // replace_extension swaps .json for .json.tmp, which gives the name of the temporary file used
  // while saving. It must be gone after a success.
  EXPECT_FALSE(fs::exists(fs::path(store->file()).replace_extension("json.tmp")));
  EXPECT_TRUE(store->minimize_to_tray());
  // The tray is available here, so the refusal to hide comes from the closeToTray value just
  // saved.
  EXPECT_FALSE(hide_on_close(*store, true));
  EXPECT_EQ(call("desktop_window_preferences").value,
            R"({"closeToTray":false,"minimizeToTray":true,"launchAtLogin":false,"launchAtLoginError":null})");

  // The saved file is what the next start reads.
  std::ostringstream diagnostics;
  EXPECT_EQ(*(*load_window_preferences(store->file().parent_path(), diagnostics))->read(),
            (DesktopWindowPreferences{false, true}));
  EXPECT_EQ(diagnostics.str(), "");

  // Both values are required.
  ipc::Reply missing = call("save_desktop_window_preferences", R"({"closeToTray":true})");
  EXPECT_FALSE(missing.ok);
  // The file reader fills an absent key with its default, but the command refuses the call and
  // names the key.
  EXPECT_NE(missing.value.find("minimizeToTray"), std::string::npos) << missing.value;
}

TEST_F(ShellCommands, FailedSaveKeepsFileAndMemory) {
  // A first successful save puts known content on disk, so the failed one has something to
  // preserve.
  ASSERT_TRUE(call("save_desktop_window_preferences", R"({"closeToTray":true,"minimizeToTray":false})").ok);
  // A folder where the temporary file must go makes the write fail.
  fs::create_directories(fs::path(store->file()).replace_extension("json.tmp"));
  ipc::Reply failed = call("save_desktop_window_preferences", R"({"closeToTray":false,"minimizeToTray":true})");
  EXPECT_FALSE(failed.ok);
  EXPECT_FALSE(failed.value.empty());
  // A failed write must leave memory at the old values too, or the running program and the next
  // start would disagree.
  EXPECT_EQ(*store->read(), (DesktopWindowPreferences{true, false}));
  EXPECT_FALSE(store->minimize_to_tray());
  EXPECT_EQ(read_file(store->file()), "{\n  \"closeToTray\": true,\n  \"minimizeToTray\": false\n}");

  // From here the store counts as broken, and reading and saving both reply with the same fixed
  // text.
  store->mark_broken();
  EXPECT_EQ(call("desktop_window_preferences").value, kPoisonedLock);
  EXPECT_EQ(call("save_desktop_window_preferences", R"({"closeToTray":true,"minimizeToTray":true})").value,
            kPoisonedLock);
  // closeToTray was last true, yet a store that cannot be read lets the window close. Hiding needs
  // a preference that was actually read.
  EXPECT_FALSE(hide_on_close(*store, true));
}

TEST_F(ShellCommands, CloseHidesOnlyWhereTheTrayCanBringTheWindowBack) {
  // closeToTray is on by default, so the second argument alone decides between these two calls.
  EXPECT_TRUE(hide_on_close(*store, true));
  EXPECT_FALSE(hide_on_close(*store, false));
}

TEST_F(ShellCommands, TrayLanguage) {
  // Codes match exactly: zh is translated, while zh-CN and FR fall back to English, as do unknown
  // and empty codes.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"zh", "打开 Ambrisa", "退出 Ambrisa"},     {"fr", "Ouvrir Ambrisa", "Quitter Ambrisa"},
      {"es", "Abrir Ambrisa", "Salir de Ambrisa"}, {"zh-CN", "Open Ambrisa", "Quit Ambrisa"},
      {"FR", "Open Ambrisa", "Quit Ambrisa"},      {"en", "Open Ambrisa", "Quit Ambrisa"},
      {"de", "Open Ambrisa", "Quit Ambrisa"},      {"", "Open Ambrisa", "Quit Ambrisa"},
  };
  for (const auto& [code, open, quit] : cases) {
    // Several rows in a row expect English. Resetting both texts keeps a row from passing on what
    // the previous one left.
    menu->open = menu->quit = "?";
    ipc::Reply reply = call("desktop_set_language", nlohmann::json{{"language", code}}.dump());
    EXPECT_TRUE(reply.ok) << code;
    EXPECT_EQ(reply.value, "null");
    EXPECT_EQ(menu->open, open) << code;
    EXPECT_EQ(menu->quit, quit) << code;
  }
  // The open text is set first and stays French when the quit text fails, which keeps the English
  // of the last table row. The step already done is not undone.
  menu->fail_quit = true;
  ipc::Reply failed = call("desktop_set_language", R"({"language":"fr"})");
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.value, "menu item is gone");
  EXPECT_EQ(menu->open, "Ouvrir Ambrisa");
  EXPECT_EQ(menu->quit, "Quit Ambrisa");
  menu->fail_open = true;
  EXPECT_FALSE(call("desktop_set_language", R"({"language":"es"})").ok);
  // When the first setter fails, the Spanish text never arrives and the command reports failure.
  EXPECT_EQ(menu->open, "Ouvrir Ambrisa");
}

TEST_F(ShellCommands, LaunchAtLoginWritesAndRemovesTheAutostartEntry) {
  const fs::path entry = xdg_config / "autostart" / "com.kestorin.ambrisa.desktop";
  EXPECT_EQ(autostart->entry(), entry);
  ipc::Reply on = call("set_desktop_launch_at_login", R"({"enabled":true})");
  ASSERT_TRUE(on.ok) << on.value;
  EXPECT_EQ(on.value, "true");
  const std::string text = read_file(entry);
  // The group header has to be the very first line of the entry.
  EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u);
  EXPECT_NE(text.find("\nType=Application\n"), std::string::npos);
  // The newlines on both sides make this match a whole line, with the quotes around the full path.
  EXPECT_NE(text.find("\nExec=\"/opt/Ambrisa Desktop/bin/halvane\"\n"), std::string::npos) << text;
  EXPECT_EQ(call("desktop_window_preferences").value,
            R"({"closeToTray":true,"minimizeToTray":false,"launchAtLogin":true,"launchAtLoginError":null})");
  // An entry the user's session switched off counts as off.
  write_file(entry, text + "Hidden=true\n");
  // The file still exists here, so the status must come from its content and not just from its
  // presence.
  EXPECT_FALSE(*launch_at_login_status(*autostart));

  ipc::Reply off = call("set_desktop_launch_at_login", R"({"enabled":false})");
  EXPECT_EQ(off.value, "false");
  EXPECT_FALSE(fs::exists(entry));
  // Switching off again with no entry present still succeeds, so callers need not check the state
  // first.
  EXPECT_EQ(call("set_desktop_launch_at_login", R"({"enabled":false})").value, "false");
}

TEST(LaunchAtLogin, ExecQuotingAndFacilityFailures) {
  EXPECT_EQ(desktop_entry_exec("/usr/bin/halvane"), "\"/usr/bin/halvane\"");
  // Desktop entries are escaped twice: quoting puts a backslash before $, ", ` and \, then the
  // string rules double every backslash. So $ ends up behind two backslashes, and a single
  // backslash becomes four. A percent sign starts a field code in Exec and is doubled instead.
  EXPECT_EQ(desktop_entry_exec("/home/a$b/100%/x\"y`z\\w"),
            "\"/home/a\\\\$b/100%%/x\\\\\"y\\\\`z\\\\\\\\w\"");

  ipc::StateRegistry states;
  // The store is built directly with default preferences, so no file is needed at this path. No
  // tray menu is registered, as neither command below needs one.
  states.manage(std::make_shared<WindowPreferencesStore>("/nonexistent/window-preferences.json",
                                                         DesktopWindowPreferences{}));
  states.manage(std::make_shared<LaunchAtLogin>(LaunchAtLogin{std::make_shared<FailingAutostart>()}));
  desktop::testing::QueuedTasks tasks;
  ipc::Dispatcher dispatcher{ipc::build_handlers(), tasks.runner(), ipc::CommandEnvironment{&states, nullptr, {}}};
  // An unreadable autostart state does not fail the view. It reports launchAtLogin as false and
  // carries the reason in launchAtLoginError, so the window preferences still arrive.
  EXPECT_EQ(desktop::testing::call(dispatcher, tasks, "desktop_window_preferences").value,
            R"({"closeToTray":true,"minimizeToTray":false,"launchAtLogin":false,)"
            R"("launchAtLoginError":"autostart folder is unreadable"})");
  ipc::Reply failed = desktop::testing::call(dispatcher, tasks, "set_desktop_launch_at_login", R"({"enabled":true})");
  EXPECT_FALSE(failed.ok);
  // Changing the setting is different: here the facility's error becomes the reply of the failed
  // command.
  EXPECT_EQ(failed.value, "autostart folder is read-only");
}

}  // namespace
}  // namespace ambrisa::desktop::shell
