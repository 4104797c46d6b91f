// The desktop's sources commands: the shared operations over the local
// catalog, the job-queue wake-up after a scan was queued, and the text of a
// folder import made before the local back end started.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "ambrisa/db/connection.hpp"
#include "ambrisa/desktop/shell/app_state.hpp"
#include "ambrisa/testsupport/migrated_database.hpp"
#include "ipc_test_support.hpp"

namespace ambrisa::desktop::ipc {
namespace {

TEST(SourcesCommands, ImportWakesTheJobQueueOnce) {
  testsupport::MigratedDatabase database;
  auto app = std::make_shared<shell::AppState>();
  app->space_id = platform::Uuid::random_v4();
  app->catalog = database.pool();
  const std::filesystem::path root = std::filesystem::temp_directory_path() /
                                     ("ambrisa-sources-" + platform::Uuid::random_v4().to_string());
  std::filesystem::create_directories(root);
  app->library_context = std::make_shared<library::LibraryContext>(database.pool(), root / "cache");
  StateRegistry states;
  states.manage(app);
  testing::QueuedTasks tasks;
  Dispatcher dispatcher(build_handlers(), tasks.runner(), CommandEnvironment{&states, nullptr, {}});

  const nlohmann::json args{{"paths", nlohmann::json::array({root.string()})}};
  Reply imported = testing::call(dispatcher, tasks, "import_libraries", args.dump());
  ASSERT_TRUE(imported.ok) << imported.value;
  EXPECT_EQ(nlohmann::json::parse(imported.value).size(), 1U);
  EXPECT_TRUE(app->job_queue_changed->take(std::chrono::milliseconds(0)));
  EXPECT_FALSE(app->job_queue_changed->take(std::chrono::milliseconds(0))) << "one notification per call";

  // A refused import wakes nobody and shows the library's message.
  Reply refused = testing::call(dispatcher, tasks, "import_library", R"({"path":"relative/folder"})");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, "folder import root must be an absolute path: relative/folder");
  EXPECT_FALSE(app->job_queue_changed->take(std::chrono::milliseconds(0)));

  // Before the local back end registered its state, a folder cannot be added.
  StateRegistry empty;
  Dispatcher bare(build_handlers(), tasks.runner(), CommandEnvironment{&empty, nullptr, {}});
  Reply early = testing::call(bare, tasks, "import_library", nlohmann::json{{"path", root.string()}}.dump());
  EXPECT_FALSE(early.ok);
  EXPECT_EQ(early.value,
            "Ambrisa's local backend did not finish starting, so a folder cannot be added yet. Restart Ambrisa after "
            "resolving the startup error.");
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace ambrisa::desktop::ipc
