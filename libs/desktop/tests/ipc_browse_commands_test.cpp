// The browse family through the dispatcher: the start-up summary, a review
// change and the thumbnail render settings with their file and worker effects.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "ambrisa/db/connection.hpp"
#include "ambrisa/desktop/settings_files.hpp"
#include "ambrisa/desktop/shell/app_state.hpp"
#include "ambrisa/testsupport/migrated_database.hpp"
#include "ipc_test_support.hpp"

namespace ambrisa::desktop::ipc {
namespace {

namespace fs = std::filesystem;

// Runs the browse commands against a migrated database and a temporary folder. The app state and
// its library context share the database's pool, so a command sees the space row inserted by the
// constructor. The settings file is only a path at first, which lets a test tell a refused save
// from a successful one by whether the file exists. Effects are then read back from the same app
// object that the commands changed.
class BrowseCommands : public ::testing::Test {
 protected:
  BrowseCommands() {
    std::string pattern = (fs::temp_directory_path() / "ambrisa-browse-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    app->settings_file = dir / "tev-desktop-settings.json";
    app->cache_root = dir / "cache";
    app->space_id = platform::Uuid::random_v4();
    app->catalog = database.pool();
    app->library_context = std::make_shared<library::LibraryContext>(database.pool(), app->cache_root);
    // The space row must exist before a command uses app->space_id. An EXPECT in a constructor
    // records the failure but does not keep the test body from running.
    auto conn = database.pool().acquire();
    EXPECT_TRUE(conn && (*conn)->execute("INSERT INTO spaces (space_id) VALUES ($1)", {app->space_id}));
    states.manage(app);
  }
  // A folder without write permission blocks the removal of anything in it, so the owner's rights
  // are given back first. The error_code overloads matter because "locked" exists in just one
  // test, and an exception must not leave a destructor.
  ~BrowseCommands() override {
    std::error_code ignored;
    fs::permissions(dir / "locked", fs::perms::owner_all, ignored);
    fs::remove_all(dir, ignored);
  }

  Reply call(std::string name, std::string args = "{}") {
    return testing::call(dispatcher, tasks, std::move(name), std::move(args));
  }
  // Returns an empty string when the file does not exist.
  std::string settings_text() {
    std::ifstream in(app->settings_file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Members are destroyed in reverse order, so the database outlives the app state and the library
  // context that use its pool.
  testsupport::MigratedDatabase database;
  fs::path dir;
  std::shared_ptr<shell::AppState> app = std::make_shared<shell::AppState>();
  StateRegistry states;
  testing::QueuedTasks tasks;
  Dispatcher dispatcher{build_handlers(), tasks.runner(), CommandEnvironment{&states, nullptr, {}}};
};

TEST_F(BrowseCommands, BootstrapAndReviewThroughTheDispatcher) {
  Reply bootstrap = call("get_bootstrap");
  ASSERT_TRUE(bootstrap.ok) << bootstrap.value;
  const nlohmann::json summary = nlohmann::json::parse(bootstrap.value);
  EXPECT_EQ(summary["spaceId"], app->space_id.to_string());
  EXPECT_EQ(summary["summary"]["readyAssets"], 0);

  // The last group has 11 digits instead of 12. Groups are counted from zero, which makes it group
  // 4, and the surrounding braces are not what is refused.
  Reply bad = call("set_asset_review_state", R"({"assetId":"{00000000-0000-0000-0000-00000000000}","rating":1})");
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.value, "invalid group length in group 4: expected 12, found 11");
  // A well-formed id that matches no asset is not an error: the command succeeds and answers
  // false, for nothing changed.
  Reply missing = call("set_asset_review_state", R"({"assetId":"00000000-0000-0000-0000-000000000000","rating":1})");
  ASSERT_TRUE(missing.ok) << missing.value;
  EXPECT_EQ(missing.value, "false");
  Reply latest = call("latest_undoable_batch_operation");
  ASSERT_TRUE(latest.ok) << latest.value;
  EXPECT_EQ(latest.value, "null");
}

TEST_F(BrowseCommands, ThumbnailRenderSettingsAreCheckedSavedAndApplied) {
  struct Case {
    std::string args;
    std::string message;
  };
  // The first row has two bad sizes and gets the grid message, so the grid size is checked before
  // the preview size. The third row is one byte short of 128 MiB, which is 128 * 1024 * 1024 =
  // 134217728.
  const std::vector<Case> refused = {
      {R"({"gridThumbnailSize":600,"previewThumbnailSize":1000})", "grid thumbnail size must be 256, 384, 500, or 512"},
      {R"({"gridThumbnailSize":512,"previewThumbnailSize":1000})",
       "preview thumbnail size must be 1080, 1440, 1920, or 2160"},
      {R"({"gridThumbnailSize":512,"previewThumbnailSize":1080,"thumbnailCacheLimitBytes":134217727})",
       "thumbnail cache limit must be at least 128 MiB"},
      {R"({"gridThumbnailSize":512,"previewThumbnailSize":1080,"thumbnailCacheRoot":"relative/cache"})",
       "thumbnail cache directory must be an absolute path"},
  };
  for (const Case& c : refused) {
    Reply reply = call("set_thumbnail_render_settings", c.args);
    EXPECT_FALSE(reply.ok) << c.args;
    EXPECT_EQ(reply.value, c.message) << c.args;
  }
  // Refused settings must leave no trace: no settings file, and no folder made from the relative
  // path under the working directory.
  EXPECT_FALSE(fs::exists(app->settings_file));
  EXPECT_FALSE(fs::exists(fs::current_path() / "relative"));

  // Neither "custom" nor "thumbs" exists yet, so the command has to create both levels.
  const fs::path custom = dir / "custom" / "thumbs";
  // 134217728 is exactly the minimum, so the limit itself is accepted.
  Reply saved = call("set_thumbnail_render_settings",
                     R"({"gridThumbnailSize":512,"previewThumbnailSize":2160,"thumbnailCacheRoot":")" +
                         custom.string() + R"(","thumbnailCacheLimitBytes":134217728})");
  ASSERT_TRUE(saved.ok) << saved.value;
  EXPECT_NE(saved.value.find(R"("gridThumbnailSize":512,"previewThumbnailSize":2160)"), std::string::npos) << saved.value;
  EXPECT_TRUE(fs::is_directory(custom));
  EXPECT_TRUE(fs::is_empty(custom));  // the probe is gone
  EXPECT_NE(settings_text().find("134217728"), std::string::npos);
  // The running parts must follow the saved file without a program restart: the library context
  // switches folder, and the worker configuration takes the sizes, folder and limit.
  EXPECT_EQ(*app->library_context->thumbnail_cache_root(), custom);
  auto worker = *app->worker_configuration->copy();
  EXPECT_EQ(worker.grid_thumbnail_size, 512U);
  EXPECT_EQ(worker.preview_thumbnail_size, 2160U);
  EXPECT_EQ(worker.cache_root, custom);
  EXPECT_EQ(worker.thumbnail_cache_limit, std::optional<std::uint64_t>(134217728));
  // With a wait of zero, the restart request must already be pending when the reply has arrived.
  EXPECT_TRUE(app->worker_restart->take(std::chrono::milliseconds(0)));

  // Leaving the folder out goes back to the default cache root, with no limit.
  Reply back = call("set_thumbnail_render_settings", R"({"gridThumbnailSize":500,"previewThumbnailSize":1440})");
  ASSERT_TRUE(back.ok) << back.value;
  // Reading through the loader shows that the two optional values are absent from the stored
  // settings, not merely changed. A save replaces the earlier choice instead of merging with it.
  auto stored = load_tev_desktop_settings(app->settings_file);
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->thumbnail_cache_root);
  EXPECT_FALSE(stored->thumbnail_cache_limit_bytes);
  EXPECT_EQ(*app->library_context->thumbnail_cache_root(), app->cache_root);
  EXPECT_TRUE(app->worker_restart->take(std::chrono::milliseconds(0)));

  // A folder that cannot be written fails with the system's text; the file stays as it was.
  if (::geteuid() != 0) {
    // The superuser is not held back by permission bits, so this part runs for ordinary users
    // only.
    fs::create_directories(dir / "locked");
    fs::permissions(dir / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    const std::string before = settings_text();
    // Both sizes are valid, which leaves the folder as the only cause. The comparison with the
    // text read before shows that the folder is tried before the settings are written.
    Reply denied = call("set_thumbnail_render_settings",
                        R"({"gridThumbnailSize":256,"previewThumbnailSize":1080,"thumbnailCacheRoot":")" +
                            (dir / "locked" / "inner").string() + R"("})");
    EXPECT_FALSE(denied.ok);
    EXPECT_EQ(denied.value, "Permission denied");
    EXPECT_EQ(settings_text(), before);
  }

  // A second dispatcher with an empty registry gets valid arguments, so only the missing state can
  // cause the refusal.
  StateRegistry empty;
  Dispatcher bare(build_handlers(), tasks.runner(), CommandEnvironment{&empty, nullptr, {}});
  Reply no_backend = testing::call(bare, tasks, "set_thumbnail_render_settings",
                                   R"({"gridThumbnailSize":500,"previewThumbnailSize":1440})");
  EXPECT_NE(no_backend.value.find("is not available"), std::string::npos);
}

}  // namespace
}  // namespace ambrisa::desktop::ipc
