// Task commands the command families answer, over a migrated catalog.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ambrisa/db/connection.hpp"
#include "ambrisa/desktop/shell/app_state.hpp"
#include "ambrisa/testsupport/migrated_database.hpp"
#include "ipc_test_support.hpp"

namespace ambrisa::desktop::ipc {
namespace {

TEST(LibraryCommands, RunAgainstTheLocalCatalog) {
  testsupport::MigratedDatabase database;
  auto app = std::make_shared<shell::AppState>();
  app->space_id = platform::Uuid::random_v4();
  app->catalog = database.pool();
  app->library_context = std::make_shared<library::LibraryContext>(database.pool(), "/tmp/ambrisa-cache-unused");
  {
    auto conn = database.pool().acquire();
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->execute("INSERT INTO spaces (space_id) VALUES ($1)", {app->space_id}));
  }
  StateRegistry states;
  states.manage(app);
  testing::QueuedTasks tasks;
  Dispatcher dispatcher(build_handlers(), tasks.runner(), CommandEnvironment{&states, nullptr, {}});

  Reply pets = testing::call(dispatcher, tasks, "pets", R"({"includeHidden":false})");
  ASSERT_TRUE(pets.ok) << pets.value;
  EXPECT_EQ(nlohmann::json::parse(pets.value), nlohmann::json::array());

  Reply created = testing::call(dispatcher, tasks, "create_tag", R"({"path":"Holiday"})");
  ASSERT_TRUE(created.ok) << created.value;

  // A failure of the operation reaches the page as its message.
  Reply bad = testing::call(dispatcher, tasks, "pets", R"({"includeHidden":"yes"})");
  EXPECT_FALSE(bad.ok);
  EXPECT_FALSE(bad.value.empty());

  // Without a local back end the command is refused before it runs.
  StateRegistry empty;
  Dispatcher bare(build_handlers(), tasks.runner(), CommandEnvironment{&empty, nullptr, {}});
  Reply refused = testing::call(bare, tasks, "pets", "{}");
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.value.find("state `state` is not available"), std::string::npos);
}

}  // namespace
}  // namespace ambrisa::desktop::ipc
