/*
 * Tests how the data root, library root and credentials file are found from environment variables,
 * a saved location file and the defaults. LocationFixture gives a test its own temporary folder
 * and a map that answers the variable lookups. The table test prepares files and variables,
 * resolves once, then checks both the result and what is left on disk. The credentials test
 * resolves the same folder repeatedly to follow one file from plain to protected to damaged.
 */
#include "ambrisa/desktop/backend_location.hpp"

#include <gtest/gtest.h>

#include <map>

#include "ambrisa/desktop/settings_files.hpp"
#include "desktop_test_support.hpp"

namespace ambrisa::desktop {
namespace {

using desktop_test::read_file;
using desktop_test::TempFolder;
using desktop_test::write_file;
namespace fs = std::filesystem;

struct LocationFixture {
  TempFolder temp;
  // The transparent std::less<> lets find take a string_view without building a string first.
  std::map<std::string, std::string, std::less<>> variables;
  // Built from temp, so it has to be declared after it.
  DesktopFolders folders{temp.path / "config" / kBundleIdentifier, temp.path / "data" / kBundleIdentifier};

  EnvironmentLookup env() const {
    // Captures this and reads the map at each call, so the lookup must not outlive the fixture.
    return [this](std::string_view name) -> std::optional<std::string> {
      auto it = variables.find(name);
      if (it == variables.end()) return std::nullopt;
      return it->second;
    };
  }
  fs::path location_file() const { return folders.config_dir / kBackendLocationFile; }
  std::expected<BackendLocation, std::string> resolve() const {
    // The key folder is put under temp too, where the credentials test checks its mode.
    return resolve_backend_location(folders, env(), temp.path / "keys");
  }
};

TEST(DesktopFolders, FollowTheXdgVariables) {
  std::map<std::string, std::string, std::less<>> variables{{"HOME", "/home/u"}};
  auto lookup = [&](std::string_view name) -> std::optional<std::string> {
    auto it = variables.find(name);
    return it == variables.end() ? std::nullopt : std::optional(it->second);
  };
  auto folders = desktop_folders(lookup);
  ASSERT_TRUE(folders);
  EXPECT_EQ(folders->config_dir, "/home/u/.config/com.kestorin.ambrisa");
  EXPECT_EQ(folders->default_data_root, "/home/u/.local/share/com.kestorin.ambrisa");
  variables["XDG_CONFIG_HOME"] = "/c";
  // The XDG rules tell programs to ignore relative paths, so the data root still comes from HOME,
  // while the absolute "/c" is used for the config folder.
  variables["XDG_DATA_HOME"] = "relative";
  folders = desktop_folders(lookup);
  ASSERT_TRUE(folders);
  EXPECT_EQ(folders->config_dir, "/c/com.kestorin.ambrisa");
  EXPECT_EQ(folders->default_data_root, "/home/u/.local/share/com.kestorin.ambrisa");
}

// The default data root is created as a folder, yet no location file is saved. Settings and
// credentials live in the data root, but the install selection lives in the config folder.
TEST(BackendLocation, DefaultWithoutFileOrEnvironmentWritesNothing) {
  LocationFixture f;
  auto location = f.resolve();
  ASSERT_TRUE(location) << location.error();
  EXPECT_EQ(location->data_root, f.folders.default_data_root);
  EXPECT_FALSE(location->library_root);
  EXPECT_FALSE(location->data_root_from_location_file);
  EXPECT_FALSE(fs::exists(f.location_file()));
  EXPECT_TRUE(fs::is_directory(location->data_root));
  EXPECT_EQ(location->settings_file, f.folders.default_data_root / "tev-desktop-settings.json");
  EXPECT_EQ(location->install_selection_file, f.folders.config_dir / "ambrisa-install-selection.json");
  EXPECT_EQ(location->credentials.path(), f.folders.default_data_root / "credentials.json");
}

TEST(BackendLocation, Cases) {
  struct Case {
    const char* name;
    std::optional<std::string> saved;  // backend-location.json before
    std::optional<std::string> data_env;
    std::optional<std::string> library_env;
    // Matched as a part of the message, after "@" is expanded; null means the case must succeed.
    // Cases with an error leave both expected roots null.
    const char* error;
    const char* data_root;  // relative to the temporary folder
    const char* library_root;
    // False whenever AMBRISA_DATA_ROOT gave the root, even if the file already names the same
    // folder.
    bool from_file;
    std::optional<std::string> saved_after;  // nullopt: the file must not exist
  };
  const std::string root = "@";  // stands for the temporary folder in paths
  // The table fixes how the sources rank. An environment value wins over the saved one for the
  // run. It is written to the file only where the file has no value yet: a null libraryRoot
  // becomes "@/lib", while a saved "@/old" stays although "@/lib" is used. A missing root is an
  // error when it comes from the file, but is created when the environment names it.
  const Case cases[] = {
      {"relative env data root", R"({"dataRoot":"@/saved","libraryRoot":null})", "data", std::nullopt,
       "AMBRISA_DATA_ROOT must be an absolute path", nullptr, nullptr, false, R"({"dataRoot":"@/saved","libraryRoot":null})"},
      {"relative env library root", std::nullopt, std::nullopt, "lib", "AMBRISA_LIBRARY_ROOT must be an absolute path",
       nullptr, nullptr, false, std::nullopt},
      {"env data root saved the first time", std::nullopt, "@/env", std::nullopt, nullptr, "env", nullptr, false,
       R"({"dataRoot":"@/env","libraryRoot":null})"},
      {"env data and library roots saved", std::nullopt, "@/env", "@/lib", nullptr, "env", "lib", false,
       R"({"dataRoot":"@/env","libraryRoot":"@/lib"})"},
      {"env library root completes a saved location", R"({"dataRoot":"@/saved","libraryRoot":null})", std::nullopt,
       "@/lib", nullptr, "saved", "lib", true, R"({"dataRoot":"@/saved","libraryRoot":"@/lib"})"},
      {"env library root wins, the file stays", R"({"dataRoot":"@/saved","libraryRoot":"@/old"})", std::nullopt,
       "@/lib", nullptr, "saved", "lib", true, R"({"dataRoot":"@/saved","libraryRoot":"@/old"})"},
      {"saved library root", R"({"dataRoot":"@/saved","libraryRoot":"@/old"})", std::nullopt, std::nullopt, nullptr,
       "saved", "old", true, R"({"dataRoot":"@/saved","libraryRoot":"@/old"})"},
      {"relative saved data root", R"({"dataRoot":"data"})", std::nullopt, std::nullopt,
       "saved backend data root must be absolute", nullptr, nullptr, false, R"({"dataRoot":"data"})"},
      {"relative saved library root", R"({"dataRoot":"@/saved","libraryRoot":"lib"})", std::nullopt, std::nullopt,
       "saved managed library root must be absolute", nullptr, nullptr, false, R"({"dataRoot":"@/saved","libraryRoot":"lib"})"},
      {"saved data root gone", R"({"dataRoot":"@/gone"})", std::nullopt, std::nullopt,
       "configured backend data root is missing: @/gone", nullptr, nullptr, false, R"({"dataRoot":"@/gone"})"},
      {"same folder by env is created", R"({"dataRoot":"@/gone"})", "@/gone", std::nullopt, nullptr, "gone", nullptr,
       false, R"({"dataRoot":"@/gone"})"},
      {"damaged location file", R"({"dataRoot":"@/saved",})", std::nullopt, std::nullopt, "at line 1", nullptr,
       nullptr, false, R"({"dataRoot":"@/saved",})"},
  };
  // With base "/tmp/x", "@/env" becomes "/tmp/x/env". Text without "@", such as "data", comes back
  // unchanged, which keeps the relative path cases relative.
  const auto expand = [](std::string text, const fs::path& base) {
    for (std::size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + 1)) {
      text.replace(at, 1, base.string());
    }
    return text;
  };
  for (const auto& c : cases) {
    LocationFixture f;
    // Only "saved" exists beforehand. The "env" and "gone" folders do not, so a case can tell a
    // root that gets created from one that is refused as missing.
    fs::create_directories(f.temp.path / "saved");
    if (c.saved) write_file(f.location_file(), expand(*c.saved, f.temp.path));
    if (c.data_env) f.variables["AMBRISA_DATA_ROOT"] = expand(*c.data_env, f.temp.path);
    if (c.library_env) f.variables["AMBRISA_LIBRARY_ROOT"] = expand(*c.library_env, f.temp.path);
    auto location = f.resolve();
    if (c.error) {
      ASSERT_FALSE(location) << c.name;
      EXPECT_NE(location.error().find(expand(c.error, f.temp.path)), std::string::npos) << c.name << ": " << location.error();
      // A refused start must not create the missing root as a side effect.
      EXPECT_FALSE(fs::exists(f.temp.path / "gone")) << c.name;
    } else {
      ASSERT_TRUE(location) << c.name << ": " << location.error();
      EXPECT_EQ(location->data_root, f.temp.path / c.data_root) << c.name;
      EXPECT_TRUE(fs::is_directory(location->data_root)) << c.name;
      if (c.library_root) {
        EXPECT_EQ(location->library_root, f.temp.path / c.library_root) << c.name;
      } else {
        EXPECT_FALSE(location->library_root) << c.name;
      }
      EXPECT_EQ(location->data_root_from_location_file, c.from_file) << c.name;
    }
    if (c.saved_after) {
      ASSERT_TRUE(fs::exists(f.location_file())) << c.name;
      // Both sides are compared as parsed records, so spacing and key order in the written file do
      // not matter.
      auto saved = parse_settings_record<BackendLocationConfig>(read_file(f.location_file()));
      auto expected = parse_settings_record<BackendLocationConfig>(expand(*c.saved_after, f.temp.path));
      if (expected) {
        ASSERT_TRUE(saved) << c.name;
        EXPECT_EQ(*saved, *expected) << c.name;
      } else {
        // The damaged case does not parse, so its raw bytes are compared instead; equal bytes show
        // the broken file was not overwritten.
        EXPECT_EQ(read_file(f.location_file()), expand(*c.saved_after, f.temp.path)) << c.name;
      }
    } else {
      EXPECT_FALSE(fs::exists(f.location_file())) << c.name;
    }
    // Checked after success and failure alike: no temporary file may stay beside the location
    // file.
    EXPECT_FALSE(fs::exists(f.folders.config_dir / "backend-location.json.tmp")) << c.name;
  }
}

// A plain credentials file is read once and rewritten in the protected form
// (0600); a damaged one stops the start without showing what it holds.
TEST(BackendLocation, PlainCredentialsAreRewrittenProtected) {
  LocationFixture f;
  const fs::path data = f.temp.path / "d";
  f.variables["AMBRISA_DATA_ROOT"] = data.string();
  const fs::path file = data / "credentials.json";
  write_file(file, R"({"backend/p1":{"token":"tok-very-secret-0001"}})");
  // This is mode 0644, so the 0600 seen after the resolve proves the mode was tightened.
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  auto location = f.resolve();
  ASSERT_TRUE(location) << location.error();
  const std::string bytes = read_file(file);
  EXPECT_TRUE(bytes.starts_with(library::kCredentialsHeader));
  EXPECT_EQ(bytes.find("tok-very-secret"), std::string::npos);
  EXPECT_EQ(desktop_test::mode_of(file), 0600u);
  EXPECT_EQ(desktop_test::mode_of(f.temp.path / "keys"), 0700u);
  auto stored = location->credentials.read_stored_credential(library::ProviderKind::Filesystem, "backend/p1");
  ASSERT_TRUE(stored) << stored.error().message();
  // The token is missing from the raw bytes but comes back whole through the store, so the rewrite
  // lost nothing.
  EXPECT_EQ(stored->token, "tok-very-secret-0001");
  // Read again: already protected, left as it is.
  ASSERT_TRUE(f.resolve());
  // Identical bytes show that the second resolve did not protect the content a second time.
  EXPECT_EQ(read_file(file), bytes);

  // The last closing brace is left out, so the JSON no longer parses. The token is still in the
  // text, which lets the test check that the error does not quote it.
  write_file(file, R"({"backend/p1":{"token":"tok-very-secret-0001"})");
  auto damaged = f.resolve();
  ASSERT_FALSE(damaged);
  EXPECT_TRUE(damaged.error().starts_with("credential migration failed: ")) << damaged.error();
  EXPECT_EQ(damaged.error().find("tok-very-secret"), std::string::npos) << damaged.error();
}

}  // namespace
}  // namespace ambrisa::desktop
