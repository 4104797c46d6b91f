/*
 * Checks how the installer's choice of capabilities is read and how it reaches the desktop
 * settings. Loading turns the selection file into a list of capabilities or an error message.
 * Applying takes the settings already loaded, fills in their capabilities if none are stored,
 * saves them and removes the selection file, so the choice takes effect once. A refused selection
 * stays on disk, and settings that already hold a list are left as they are.
 */
#include "ambrisa/desktop/install_selection.hpp"

#include <gtest/gtest.h>

#include "desktop_test_support.hpp"

namespace ambrisa::desktop {
namespace {

using desktop_test::read_file;
using desktop_test::TempFolder;
using desktop_test::write_file;
namespace fs = std::filesystem;

TEST(InstallSelection, LoadCases) {
  struct Case {
    const char* text;
    const char* result;  // the capability names joined, or the start of the error message
  };
  // The version must be a small whole number: 3 is read and refused as unsupported, while 2.0 and
  // 256 already fail as JSON. An array in field order works like the object, and there too the
  // capabilities list may be empty but not left out. Mode names are case-sensitive.
  const Case cases[] = {
      {R"({"schemaVersion":2,"installMode":"full-desktop","capabilities":[]})", ""},
      {R"({"schemaVersion":2,"installMode":"full-desktop","capabilities":["video","ai"]})", "video,ai"},
      {R"([2,"full-desktop",["ai"]])", "ai"},
      {R"({"schemaVersion":2,"installMode":"backend-only","capabilities":["pets"]})", "pets"},
      {R"({"schemaVersion":1,"installMode":"full-desktop","capabilities":[]})",
       "unsupported installation selection schema version 1"},
      {R"({"schemaVersion":3,"installMode":"full-desktop","capabilities":[]})",
       "unsupported installation selection schema version 3"},
      {R"({"schemaVersion":2.0,"installMode":"full-desktop","capabilities":[]})", "invalid installation selection JSON: "},
      {R"({"schemaVersion":256,"installMode":"full-desktop","capabilities":[]})", "invalid installation selection JSON: "},
      {R"({"schemaVersion":2,"installMode":"full-desktop"})",
       "installer selections must include a capabilities list, which may be empty"},
      {R"({"schemaVersion":2,"installMode":"full-desktop","capabilities":null})",
       "installer selections must include a capabilities list, which may be empty"},
      {R"([2,"full-desktop"])", "installer selections must include a capabilities list, which may be empty"},
      {R"({"schemaVersion":2,"installMode":"full-desktop","capabilities":["ai","ai"]})",
       "the capabilities list contains duplicate entries"},
      {R"({"schemaVersion":2,"installMode":"Full-Desktop","capabilities":[]})", "invalid installation selection JSON: "},
      {R"({"schemaVersion":2,"installMode":"full-desktop","capabilities":["faces"]})",
       "invalid installation selection JSON: "},
      {R"({"schemaVersion":2,"installMode":"full-desktop","capabilities":[],"note":1})",
       "invalid installation selection JSON: unknown field `note`"},
      {R"({"installMode":"full-desktop"})", "invalid installation selection JSON: missing field `schemaVersion`"},
      {R"({})", "invalid installation selection JSON: missing field `schemaVersion`"},
      {R"([2,"full-desktop",[],1])", "invalid installation selection JSON: "},
      {"\xEF\xBB\xBF{\"schemaVersion\":2,\"installMode\":\"full-desktop\",\"capabilities\":[]}",
       "invalid installation selection JSON: "},
  };
  for (const auto& c : cases) {
    TempFolder temp;
    const auto file = temp.path / kInstallSelectionFile;
    write_file(file, c.text);
    auto loaded = load_install_selection(file);
    if (loaded) {
      std::string names;
      // The list can be dereferenced here because a selection without one is refused by the load.
      for (auto capability : *loaded->capabilities) names += (names.empty() ? "" : ",") + capability_name(capability);
      EXPECT_EQ(names, c.result) << c.text;
    } else {
      EXPECT_TRUE(loaded.error().message().starts_with(c.result)) << c.text << ": " << loaded.error().message();
      // Any message starts with the empty string, so the check above would let a refused file pass
      // in a row that expects no capabilities. This one catches that.
      EXPECT_NE(std::string(c.result), "") << c.text << ": " << loaded.error().message();
    }
  }
  TempFolder temp;
  auto missing = load_install_selection(temp.path / "none.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "could not read installation selection: No such file or directory");
}

TEST(InstallSelection, AppliedOnceAtTheLocalStart) {
  struct Case {
    const char* settings;   // file content, or nullptr for none
    const char* selection;  // file content, or nullptr for none
    const char* error;      // nullptr when the start goes on
    // An empty list is a choice of no capabilities and differs from nullopt, which stands in the
    // error rows, where this field is not compared.
    std::optional<std::vector<std::string>> stored;
    bool selection_left;
  };
  using V = std::vector<std::string>;
  // With neither file the defaults ai and video are stored. A selection replaces them, even with
  // an empty list. In the last row the settings already hold an empty list, so the selection
  // asking for ai is not used and its file stays.
  const Case cases[] = {
      {nullptr, nullptr, nullptr, V{"ai", "video"}, false},
      {nullptr, R"({"schemaVersion":2,"installMode":"full-desktop","capabilities":[]})", nullptr, V{}, false},
      {nullptr, R"({"schemaVersion":2,"installMode":"full-desktop","capabilities":["video","pets"]})", nullptr,
       V{"video", "pets"}, false},
      {nullptr, R"({"schemaVersion":2,"installMode":"backend-only","capabilities":[]})",
       "the desktop installer selection must be Full desktop", std::nullopt, true},
      {nullptr, R"({"schemaVersion":2,"installMode":"full-desktop","capabilities":["ai","ai"]})",
       "invalid installer capability selection: the capabilities list contains duplicate entries", std::nullopt, true},
      {R"({"analysisCapabilities":[]})", R"({"schemaVersion":2,"installMode":"full-desktop","capabilities":["ai"]})",
       nullptr, V{}, true},
  };
  for (const auto& c : cases) {
    TempFolder temp;
    const auto settings_file = temp.path / kDesktopSettingsFile;
    const auto selection_file = temp.path / "config" / kInstallSelectionFile;
    if (c.settings) write_file(settings_file, c.settings);
    if (c.selection) write_file(selection_file, c.selection);
    // A settings file that does not exist still loads, as most rows need.
    auto settings = load_tev_desktop_settings(settings_file);
    ASSERT_TRUE(settings);
    auto applied = apply_install_selection(selection_file, settings_file, *settings);
    if (c.error) {
      ASSERT_FALSE(applied);
      EXPECT_EQ(applied.error(), c.error);
      // The error rows start without a settings file, so a refused selection must not have created
      // one.
      EXPECT_EQ(fs::exists(settings_file), c.settings != nullptr);
    } else {
      ASSERT_TRUE(applied) << applied.error();
      EXPECT_EQ(settings->analysis_capabilities, c.stored);
      // Loaded again from disk, because the settings in memory could be right without having been
      // saved.
      auto saved = load_tev_desktop_settings(settings_file);
      ASSERT_TRUE(saved);
      EXPECT_EQ(saved->analysis_capabilities, c.stored);
    }
    EXPECT_EQ(fs::exists(selection_file), c.selection_left);
  }
}

TEST(InstallSelection, AFolderOfThatNameCountsAsNoFile) {
  TempFolder temp;
  const auto selection = temp.path / kInstallSelectionFile;
  // A folder cannot be read as a selection, yet this is no error: the defaults are stored as if
  // nothing were there, and the folder is not removed.
  fs::create_directory(selection);
  TevDesktopSettings settings;
  ASSERT_TRUE(apply_install_selection(selection, temp.path / kDesktopSettingsFile, settings));
  EXPECT_EQ(settings.analysis_capabilities, (std::vector<std::string>{"ai", "video"}));
  EXPECT_TRUE(fs::is_directory(selection));
}

}  // namespace
}  // namespace ambrisa::desktop
