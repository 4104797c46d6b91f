// The catalog backup commands through the dispatcher: their arguments, the
// local back end they need, and the refusals of the private cluster's bodies.
#include <gtest/gtest.h>

#include <filesystem>

#include "ambrisa/desktop/shell/app_state.hpp"
#include "ipc_test_support.hpp"

namespace ambrisa::desktop::ipc {
namespace {

namespace fs = std::filesystem;

// Drives the backup commands through one dispatcher, first with an empty state registry and then
// with the app state in it. The dispatcher holds a pointer to the registry, so a state registered
// later by the test is seen by the calls that follow. No database is started, which leaves the
// command bodies able to refuse but not to do their work.
class BackupCommandArguments : public ::testing::Test {
 protected:
  BackupCommandArguments() {
    // mkdtemp writes the final name over the six X characters, so it needs a mutable buffer of its
    // own.
    std::string pattern = (fs::temp_directory_path() / "ambrisa-backup-ipc-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    app->data_root = dir / "data";
    app->runtime_root = dir / "runtime";
  }
  ~BackupCommandArguments() override { fs::remove_all(dir); }
  Reply call(std::string name, std::string args) {
    return testing::call(dispatcher, tasks, std::move(name), std::move(args));
  }

  fs::path dir;
  std::shared_ptr<shell::AppState> app = std::make_shared<shell::AppState>();
  StateRegistry states;
  testing::QueuedTasks tasks;
  Dispatcher dispatcher{build_handlers(), tasks.runner(), CommandEnvironment{&states, nullptr, {}}};
};

TEST_F(BackupCommandArguments, ArgumentsStateAndTheStoppedCluster) {
  const std::string folder = R"({"destinationRoot":")" + dir.string() + R"("})";
  // Without the local back end nothing runs.
  Reply remote = call("create_catalog_backup", folder);
  EXPECT_FALSE(remote.ok);
  EXPECT_NE(remote.value.find("app"), std::string::npos) << remote.value;

  // From here on the same calls get past the state check and reach argument parsing and the
  // bodies.
  states.manage(app);
  struct Case {
    std::string name;
    std::string args;
    std::string message;  // empty: any refusal of the body
  };
  // The exact texts need complete arguments, because "{}" already fails on the missing field. The
  // validate case names an existing folder that holds no backup.
  const Case cases[] = {
      {"create_catalog_backup", "{}", ""},
      {"create_catalog_backup", folder, "private database is stopped"},
      {"create_catalog_sql_backup", R"({"destinationPath":")" + (dir / "c.sql").string() + R"("})",
       "private database is stopped"},
      {"validate_catalog_backup", R"({"backupDirectory":")" + dir.string() + R"("})", ""},
  };
  for (const Case& c : cases) {
    Reply reply = call(c.name, c.args);
    EXPECT_FALSE(reply.ok) << c.name << " " << c.args;
    if (c.message.empty()) {
      EXPECT_FALSE(reply.value.empty()) << c.name;
    } else {
      EXPECT_EQ(reply.value, c.message) << c.name;
    }
  }
  // The refusal must name the missing field, so that a caller can tell which argument was left
  // out.
  EXPECT_NE(call("create_catalog_backup", "{}").value.find("destinationRoot"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir / "c.sql"));
}

}  // namespace
}  // namespace ambrisa::desktop::ipc
