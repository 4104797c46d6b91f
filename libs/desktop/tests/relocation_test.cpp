/*
 * Checks the move of the desktop's data root to another folder. RelocationFixture builds a small
 * data root and a location file in a temporary folder, and its relocate() runs the move with stop
 * callbacks that only set flags or return a chosen failure. A refusal comes back as an error
 * before the services are stopped; a failure after that comes back as a value with relocated false
 * and a reason. On success the location file names the copy. The last test checks the reply that
 * describes the current storage.
 */
#include "ambrisa/desktop/relocation.hpp"

#include <gtest/gtest.h>

#include <map>

#include "ambrisa/desktop/settings_files.hpp"
#include "desktop_test_support.hpp"

namespace ambrisa::desktop {
namespace {

namespace fs = std::filesystem;
using desktop_test::read_file;
using desktop_test::TempFolder;
using desktop_test::write_file;

// The tests that loop make a new fixture for each case, so links, files and variables of one case
// do not reach the next. The callbacks capture this, so they must not be used after the fixture is
// gone.
struct RelocationFixture {
  RelocationFixture() {
    // PG_VERSION is what makes the folder count as PostgreSQL data: a case below removes it and
    // expects the move to fail.
    write_file(current / "postgresql" / "data" / "PG_VERSION", "15\n");
    write_file(current / "postgresql" / "database-secret", "s");
    write_file(current / "tev-desktop-settings.json", "{}");
    write_file(current / "logs" / "corbrin.log", "line\n");
    // The refusal cases compare this exact text to see that the file was not rewritten.
    write_file(location_file, R"({"dataRoot":"old"})");
  }
  // Looks only in the fixture's map, so the real environment cannot change a result. A variable
  // set to an empty string is returned as set; only a missing key gives nullopt.
  EnvironmentLookup env() const {
    return [this](std::string_view name) -> std::optional<std::string> {
      auto it = variables.find(std::string(name));
      return it == variables.end() ? std::nullopt : std::optional(it->second);
    };
  }
  // An error means the move was refused; a value means it got as far as stopping things, whether
  // or not the data was moved.
  std::expected<RelocationRestart, std::string> relocate(const fs::path& target) {
    RelocationStops stops{[this] { services_stopped = true; },
                          [this]() -> std::expected<void, std::string> {
                            // Set before the failure is returned, so the flag says that the stop
                            // was asked for, not that it worked.
                            database_stopped = true;
                            if (database_failure) return std::unexpected(*database_failure);
                            return {};
                          }};
    return relocate_backend_data({current, location_file, fs::path("/libraries"), target.string()}, stops, env());
  }
  std::vector<std::string> entries(const fs::path& folder) const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path().filename().string());
    // A directory iterator gives no fixed order, so the names are sorted before they are compared.
    std::ranges::sort(out);
    return out;
  }

  // Must stay ahead of current and location_file: members are initialised in the order they are
  // declared, and both are built from temp.path.
  TempFolder temp;
  fs::path current = temp.path / "current";
  fs::path location_file = temp.path / "config" / "backend-location.json";
  std::map<std::string, std::string> variables;
  std::optional<std::string> database_failure;
  bool services_stopped = false;
  bool database_stopped = false;
};

TEST(Relocation, RefusalsBeforeAnythingStops) {
  struct Case {
    const char* name;
    // Gets the fixture because a case may first have to set a variable or make files, and then
    // returns the target. It has run by the time relocate() starts.
    std::function<fs::path(RelocationFixture&)> target;
    const char* error;
  };
  const Case cases[] = {
      {"environment override",
       [](RelocationFixture& f) {
         // Even an empty value counts as an override.
         f.variables["AMBRISA_DATA_ROOT"] = "";
         return f.temp.path / "new";
       },
       "AMBRISA_DATA_ROOT is set; remove the environment override before relocating the backend"},
      {"relative", [](RelocationFixture&) { return fs::path("new"); }, "backend data root must be an absolute path"},
      {"the current root", [](RelocationFixture& f) { return f.current; },
       "backend data root cannot be the current directory or one of its children/parents"},
      {"inside it", [](RelocationFixture& f) { return f.current / "postgresql" / "x"; },
       "backend data root cannot be the current directory or one of its children/parents"},
      {"a parent", [](RelocationFixture& f) { return f.temp.path; },
       "backend data root cannot be the current directory or one of its children/parents"},
      {"the current root through a link",
       [](RelocationFixture& f) {
         // The alias leads into the current root although its text does not start with that path,
         // so comparing the paths as written would miss it.
         fs::create_directory_symlink(f.current, f.temp.path / "alias");
         return f.temp.path / "alias" / "deeper";
       },
       "backend data root cannot be the current directory or one of its children/parents"},
      {"a target with a file",
       [](RelocationFixture& f) {
         write_file(f.temp.path / "full" / "x", "x");
         return f.temp.path / "full";
       },
       "target backend directory must be empty"},
  };
  for (const auto& c : cases) {
    RelocationFixture f;
    auto moved = f.relocate(c.target(f));
    ASSERT_FALSE(moved) << c.name;
    EXPECT_EQ(moved.error(), c.error) << c.name;
    // A refusal must leave the program running, hence neither a stop nor a change to the location
    // file.
    EXPECT_FALSE(f.services_stopped) << c.name;
    EXPECT_EQ(read_file(f.location_file), R"({"dataRoot":"old"})") << c.name;
  }
}

TEST(Relocation, CopiesSwapsAndPointsTheLocationFileAtTheCopy) {
  RelocationFixture f;
  fs::create_directories(f.temp.path / "parent" / "new");  // an existing empty target is set aside
  const fs::path target = f.temp.path / "parent" / "new";
  auto moved = f.relocate(target);
  ASSERT_TRUE(moved) << moved.error();
  // moved being set only rules out a refusal; relocated tells whether the data was moved.
  EXPECT_TRUE(moved->relocated) << moved->failure;
  EXPECT_TRUE(f.services_stopped && f.database_stopped);
  EXPECT_EQ(read_file(target / "logs" / "corbrin.log"), "line\n");
  EXPECT_EQ(read_file(target / "postgresql" / "data" / "PG_VERSION"), "15\n");
  EXPECT_TRUE(fs::exists(f.current / "postgresql" / "data" / "PG_VERSION"));  // the old root stays
  // Parsed and not compared as text, so the test does not depend on the file's layout.
  auto saved = parse_settings_record<BackendLocationConfig>(read_file(f.location_file));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->data_root, target.string());
  EXPECT_EQ(saved->library_root, "/libraries");
  // Two entries are expected: the empty folder that was there before, under its new name, and the
  // copy. The dot sorts before "n", so the renamed folder comes first.
  const auto beside = f.entries(f.temp.path / "parent");
  ASSERT_EQ(beside.size(), 2u);
  EXPECT_TRUE(beside[0].starts_with(".new.empty-target-")) << beside[0];
  EXPECT_EQ(beside[1], "new");
  // Nothing but the location file itself may remain in its folder, such as a half-written file.
  EXPECT_EQ(f.entries(f.location_file.parent_path()), std::vector<std::string>{"backend-location.json"});
}

// Failures once the back end is stopped: the program restarts on the old root,
// with nothing left beside the target and the location file as it was.
TEST(Relocation, FailuresAfterTheStopRestartWithTheOldRoot) {
  struct Case {
    const char* name;
    std::function<void(RelocationFixture&)> prepare;
    // Matched as a substring because a reason can go on, for example with a path after "symlink:
    // ". The empty string is found in every text, so the last case rests on the other checks.
    const char* failure;  // a part of the reason
  };
  const Case cases[] = {
      {"the database does not stop", [](RelocationFixture& f) { f.database_failure = "private database command failed"; },
       "private database command failed"},
      {"a symbolic link in the data root",
       [](RelocationFixture& f) { fs::create_symlink("/etc/hostname", f.current / "logs" / "link"); },
       "backend data contains unsupported symlink: "},
      {"no PostgreSQL data", [](RelocationFixture& f) { fs::remove(f.current / "postgresql" / "data" / "PG_VERSION"); },
       "no PostgreSQL data directory"},
      {"the location file cannot be written",
       [](RelocationFixture& f) {
         // A folder that is not empty takes the file's place, and a file can be neither written to
         // nor renamed over it.
         fs::remove(f.location_file);
         fs::create_directories(f.location_file / "occupied");
       },
       ""},
  };
  for (const auto& c : cases) {
    RelocationFixture f;
    c.prepare(f);
    // The target exists beforehand, so each case also checks that this same empty folder is back,
    // with no renamed one beside it.
    fs::create_directories(f.temp.path / "parent" / "new");
    auto moved = f.relocate(f.temp.path / "parent" / "new");
    ASSERT_TRUE(moved) << c.name << ": " << moved.error();
    EXPECT_FALSE(moved->relocated) << c.name;
    EXPECT_NE(moved->failure.find(c.failure), std::string::npos) << c.name << ": " << moved->failure;
    EXPECT_EQ(f.entries(f.temp.path / "parent"), std::vector<std::string>{"new"}) << c.name;
    EXPECT_TRUE(fs::is_empty(f.temp.path / "parent" / "new")) << c.name;
    EXPECT_TRUE(fs::exists(f.current / "tev-desktop-settings.json")) << c.name;
  }
}

TEST(Relocation, StorageLocationReply) {
  RelocationFixture f;
  auto shown = backend_storage_location(f.current, f.current / "tev-desktop-settings.json", f.env());
  ASSERT_TRUE(shown) << shown.error();
  // Compares the exact text, which fixes the order of the keys and requires a null cacheRoot when
  // the settings name none.
  EXPECT_EQ(json::write_text(*shown), R"({"dataDir":")" + f.current.string() + R"(","settingsFile":")" +
                                          (f.current / "tev-desktop-settings.json").string() +
                                          R"(","cacheRoot":null,"envOverride":false})");
  write_file(f.current / "tev-desktop-settings.json", R"({"thumbnailCacheRoot":"/cache"})");
  // The value is not a usable path, since only its being set matters for envOverride.
  f.variables["AMBRISA_DATA_ROOT"] = "anything";
  shown = backend_storage_location(f.current, f.current / "tev-desktop-settings.json", f.env());
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->cache_root, "/cache");
  EXPECT_TRUE(shown->env_override);
}

}  // namespace
}  // namespace ambrisa::desktop
