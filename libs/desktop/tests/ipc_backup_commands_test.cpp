// The catalog backup, restore and data-root commands through the dispatcher,
// on a real private cluster.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ambrisa/desktop/backend_location.hpp"
#include "ambrisa/desktop/shell/app_state.hpp"
#include "ambrisa/desktop/shell/program_restart.hpp"
#include "ambrisa/runtime/postgres_tools.hpp"
#include "desktop_test_support.hpp"
#include "ipc_test_support.hpp"

namespace ambrisa::desktop::ipc {
namespace {

namespace fs = std::filesystem;
using desktop_test::TempFolder;

// The build supplies this path. The test starts the private cluster from it.
const fs::path kRuntimeRoot = AMBRISA_DESKTOP_RUNTIME_ROOT;

// A braced list of pairs that each start with a string becomes a JSON object, so {{"targetRoot",
// "elsewhere"}} dumps as {"targetRoot":"elsewhere"}.
std::string args(const nlohmann::json& value) { return value.dump(); }

// Backs up a small catalog, changes it, restores it and looks for the old row. The steps build on
// each other: the directory reported by the backup feeds validation and both restore attempts, and
// the restart count carries over from step to step.
TEST(BackupCommands, CatalogBackupValidateAndRestoreWithRestart) {
  TempFolder temp;
  auto app = std::make_shared<shell::AppState>();
  app->runtime_root = kRuntimeRoot;
  app->data_root = temp.path / "data-root";
  auto started = start_private_postgres(kRuntimeRoot, app->data_root / "postgresql");
  ASSERT_TRUE(started) << started.error().message();
  // Runs text on the held cluster and returns the single value. A failed access and a failed query
  // both come back as "error". It dereferences the optional without a check, so it may be called
  // only once the cluster has been moved into the app state.
  const auto sql = [&](const std::string& text) {
    auto out = app->private_postgres.with([&](std::optional<PrivatePostgres>& held) {
      return runtime::psql_scalar_query(held->backup_server(), text);
    });
    return out && *out ? **out : std::string("error");
  };
  app->private_postgres.with([&](std::optional<PrivatePostgres>& held) { held = std::move(*started); }).value();
  // The results of these statements are not checked here; a failed seed would show in the final
  // query. The doubled backslash reaches the server as '\x00', a bytea of one zero byte. The row
  // 'old' is the marker the restore has to bring back.
  sql("CREATE TABLE _sqlx_migrations (version bigint PRIMARY KEY, description text NOT NULL, "
      "installed_on timestamptz NOT NULL DEFAULT now(), success boolean NOT NULL, checksum bytea NOT NULL, "
      "execution_time bigint NOT NULL);"
      "INSERT INTO _sqlx_migrations VALUES (1, 'first', now(), true, '\\x00', 1);"
      "CREATE TABLE keepsakes (name text PRIMARY KEY); INSERT INTO keepsakes VALUES ('old');");
  fs::create_directories(temp.path / "backups");

  // The restart handler only counts, so the test process survives a restore and can assert how
  // often a restart was asked for.
  int restarts = 0;
  StateRegistry states;
  states.manage(app);
  states.manage(std::make_shared<shell::ProgramRestart>(shell::ProgramRestart{[&restarts] { ++restarts; }}));
  testing::QueuedTasks tasks;
  Dispatcher dispatcher(build_handlers(), tasks.runner(), CommandEnvironment{&states, nullptr, {}});

  Reply created = testing::call(dispatcher, tasks, "create_catalog_backup",
                                args({{"destinationRoot", (temp.path / "backups").string()}}));
  ASSERT_TRUE(created.ok) << created.value;
  const auto report = nlohmann::json::parse(created.value);
  EXPECT_EQ(report["manifest"]["format"], "ambrisa.catalog-backup.v1");
  const std::string directory = report["directory"];

  Reply validated = testing::call(dispatcher, tasks, "validate_catalog_backup", args({{"backupDirectory", directory}}));
  ASSERT_TRUE(validated.ok) << validated.value;
  // Validation returns a manifest of its own, which must equal the one reported at creation.
  EXPECT_EQ(nlohmann::json::parse(validated.value)["manifest"], report["manifest"]);

  Reply dumped = testing::call(dispatcher, tasks, "create_catalog_sql_backup",
                               args({{"destinationPath", (temp.path / "backups" / "catalog.sql").string()}}));
  ASSERT_TRUE(dumped.ok) << dumped.value;
  // A SHA-256 digest has 32 bytes, written as 64 hexadecimal digits.
  EXPECT_EQ(nlohmann::json::parse(dumped.value)["sha256"].get<std::string>().size(), 64u);

  // The change comes after the backup, so 'old' can return only from the backup. A restore that
  // merged rows instead of replacing them would leave both names in the final query.
  sql("DELETE FROM keepsakes; INSERT INTO keepsakes VALUES ('new')");
  // The confirmation is compared with its case: "restore" is refused with a valid backup
  // directory, and no restart is requested.
  Reply wrong = testing::call(dispatcher, tasks, "restore_catalog_backup",
                              args({{"backupDirectory", directory}, {"confirmation", "restore"}}));
  EXPECT_FALSE(wrong.ok);
  EXPECT_EQ(wrong.value, "type RESTORE to activate this catalog backup");
  EXPECT_EQ(restarts, 0);

  Reply restored = testing::call(dispatcher, tasks, "restore_catalog_backup",
                                 args({{"backupDirectory", directory}, {"confirmation", "RESTORE"}}));
  ASSERT_TRUE(restored.ok) << restored.value;
  EXPECT_EQ(restarts, 1);
  // The query goes through the app state again, so it also shows that a usable cluster is held
  // there after the restore.
  EXPECT_EQ(sql("SELECT string_agg(name, ',') FROM keepsakes"), "old");

  // The confirmation is right this time, which leaves the relative path as the reason for the
  // refusal. The count stays at the one restart from the successful restore.
  Reply refused_sql = testing::call(dispatcher, tasks, "restore_catalog_sql_backup",
                                    args({{"sqlPath", "relative.sql"}, {"confirmation", "RESTORE"}}));
  EXPECT_FALSE(refused_sql.ok);
  EXPECT_EQ(refused_sql.value, "SQL backup must be an absolute regular .sql file outside the live database directory");
  EXPECT_EQ(restarts, 1);
  (void)app->private_postgres.with([](std::optional<PrivatePostgres>& held) {
    // The cluster keeps its files inside the temporary folder, so it is stopped before that folder
    // goes out of scope. The optional is tested first because it can be empty.
    if (held) (void)stop_private_postgres(*held);
  });
}

// Covers the two data-root commands without a database. They need the location and the restart
// handler in the registry besides the app state.
TEST(BackupCommands, StorageLocationAndRelocationRefusal) {
  TempFolder temp;
  auto app = std::make_shared<shell::AppState>();
  app->data_root = temp.path / "data";
  fs::create_directories(app->data_root);
  // The values are given by position. The settings and credentials files lie inside the data root,
  // while the location and selection files lie in a separate config folder.
  auto location = std::make_shared<BackendLocation>(BackendLocation{
      app->data_root, app->data_root / "tev-desktop-settings.json", temp.path / "config" / "backend-location.json",
      temp.path / "config" / "selection.json", std::nullopt,
      library::CredentialStore(app->data_root / "credentials.json", temp.path / "keys"), false});
  int restarts = 0;
  StateRegistry states;
  states.manage(app);
  states.manage(location);
  states.manage(std::make_shared<shell::ProgramRestart>(shell::ProgramRestart{[&restarts] { ++restarts; }}));
  testing::QueuedTasks tasks;
  Dispatcher dispatcher(build_handlers(), tasks.runner(), CommandEnvironment{&states, nullptr, {}});

  Reply where = testing::call(dispatcher, tasks, "backend_storage_location");
  ASSERT_TRUE(where.ok) << where.value;
  EXPECT_EQ(nlohmann::json::parse(where.value)["dataDir"], app->data_root.string());

  // A relative target is refused before anything is stopped or restarted.
  Reply relocate = testing::call(dispatcher, tasks, "relocate_backend_data", args({{"targetRoot", "elsewhere"}}));
  EXPECT_FALSE(relocate.ok);
  EXPECT_EQ(relocate.value, "backend data root must be an absolute path");
  // The refusal comes with no restart, so a mistyped target does not interrupt the running
  // program.
  EXPECT_EQ(restarts, 0);
}

// Without the local back end every one of them is refused before its body runs.
TEST(BackupCommands, RefusedWithoutTheLocalBackEnd) {
  StateRegistry empty;
  testing::QueuedTasks tasks;
  Dispatcher bare(build_handlers(), tasks.runner(), CommandEnvironment{&empty, nullptr, {}});
  // Several of these commands have required fields, yet "{}" still gives the back end message. The
  // state check therefore comes before the arguments are read.
  for (const char* name : {"create_catalog_backup", "create_catalog_sql_backup", "validate_catalog_backup",
                           "restore_catalog_backup", "restore_catalog_sql_backup", "backend_storage_location",
                           "relocate_backend_data"}) {
    Reply refused = testing::call(bare, tasks, name, "{}");
    EXPECT_FALSE(refused.ok) << name;
    // Only the shared part of the message is searched for, so one check serves the whole list of
    // commands.
    EXPECT_NE(refused.value.find("is not available (the local back end is not running)"), std::string::npos)
        << name << ": " << refused.value;
  }
}

}  // namespace
}  // namespace ambrisa::desktop::ipc
