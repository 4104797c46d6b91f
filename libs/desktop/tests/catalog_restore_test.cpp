/*
 * Runs catalog backups and restores against a real private PostgreSQL cluster and checks that a
 * refused or failed restore leaves the live catalog as it was. The fixture starts the cluster and
 * hands it to slot. Its tests take a backup, change the rows or the backup, restore through that
 * slot, then read back the names and the folders left beside the cluster. The plain tests need no
 * cluster: one feeds SQL text to the guard against COPY ... PROGRAM, the other uses an empty and
 * then a broken slot.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ambrisa/desktop/catalog_backup_commands.hpp"
#include "ambrisa/desktop/catalog_restore.hpp"
#include "desktop_test_support.hpp"

namespace ambrisa::desktop {
namespace {

namespace fs = std::filesystem;
using desktop_test::read_file;
using desktop_test::TempFolder;
using desktop_test::write_file;

const fs::path kRuntimeRoot = AMBRISA_DESKTOP_RUNTIME_ROOT;

// A live private cluster whose catalog holds a migration history and a few rows.
class CatalogRestoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The cluster root must be named "postgresql", because siblings() leaves out just that name.
    auto started = start_private_postgres(kRuntimeRoot, paths.data_root / "postgresql");
    ASSERT_TRUE(started) << started.error().message();
    // value() throws if the slot cannot be reached, so the setup stops here and no test runs on an
    // empty slot.
    slot.with([&](std::optional<PrivatePostgres>& held) { held = std::move(*started); }).value();
    // The highest version, 2, is what the backup manifest has to report. The vector(3) column is a
    // pgvector type, so the started database must already offer that extension.
    sql("CREATE TABLE _sqlx_migrations (version bigint PRIMARY KEY, description text NOT NULL, "
        "installed_on timestamptz NOT NULL DEFAULT now(), success boolean NOT NULL, checksum bytea NOT NULL, "
        "execution_time bigint NOT NULL);"
        "INSERT INTO _sqlx_migrations VALUES (1, 'first', now(), true, '\\x00', 1), (2, 'second', now(), true, '\\x00', 1);"
        "CREATE TABLE keepsakes (name text PRIMARY KEY, embedding vector(3));"
        "INSERT INTO keepsakes VALUES ('old-1', '[1,2,3]'), ('old-2', '[4,5,6]');");
    fs::create_directories(temp.path / "backups");
  }

  // Two layers can fail: the outer result says whether the slot was reachable, the inner one
  // whether the query worked. Either failure is recorded and gives an empty string, so the test
  // goes on. The slot must hold a cluster.
  std::string sql(const std::string& text) {
    auto out = slot.with([&](std::optional<PrivatePostgres>& held) {
      return runtime::psql_scalar_query(held->backup_server(), text);
    });
    if (!out || !*out) {
      ADD_FAILURE() << (out ? out->error().message() : "broken slot");
      return {};
    }
    return **out;
  }
  // The ORDER BY inside the aggregate fixes the order, so tests can compare one string such as
  // "old-1,old-2".
  std::string names() { return sql("SELECT string_agg(name, ',' ORDER BY name) FROM keepsakes"); }
  std::uint32_t live_pid() {
    // Zero stands for an empty slot.
    return slot.with([](std::optional<PrivatePostgres>& held) { return held ? held->process_id() : 0u; }).value();
  }
  // Folders the restores leave beside the cluster root, by their name's start.
  std::vector<std::string> siblings() {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(paths.data_root)) {
      const std::string name = entry.path().filename().string();
      if (name != "postgresql") out.push_back(name);
    }
    // Directory iteration has no fixed order.
    std::ranges::sort(out);
    return out;
  }

  // Declared first because paths is built from it, and because members are destroyed in reverse
  // order: the slot goes before the folder that holds its data.
  TempFolder temp;
  PrivateDatabasePaths paths{kRuntimeRoot, temp.path / "data-root"};
  PrivateDatabaseSlot slot;
};

TEST_F(CatalogRestoreTest, BackupVerifyAndRestoreBringBackTheOldRows) {
  auto backup = create_catalog_backup(slot, (temp.path / "backups").string());
  ASSERT_TRUE(backup) << backup.error();
  EXPECT_TRUE(fs::path(backup->directory).filename().string().starts_with("ambrisa-backup-"));
  EXPECT_EQ(backup->manifest.migration_version, 2);
  EXPECT_EQ(backup->manifest.postgres_major, 15);
  const auto reply = nlohmann::json::parse(json::write_text(*backup));
  EXPECT_EQ(reply["manifest"]["format"], "ambrisa.catalog-backup.v1");
  // An exact count, so adding a field to the manifest or dropping one fails here.
  EXPECT_EQ(reply["manifest"].size(), 9u);

  auto validated = validate_catalog_backup(paths, backup->directory);
  ASSERT_TRUE(validated) << validated.error();
  EXPECT_EQ(validated->manifest, backup->manifest);

  // Both old rows are removed, so seeing them again later can only be the work of the restore.
  sql("DELETE FROM keepsakes; INSERT INTO keepsakes VALUES ('new', '[0,0,0]')");
  ASSERT_EQ(names(), "new");
  // The word must match exactly; lower case, a blank on either side and an empty string are all
  // refused, and the rows stay as they were.
  for (const char* wrong : {"restore", " RESTORE", "RESTORE ", ""}) {
    auto refused = restore_catalog_backup(slot, paths, backup->directory, wrong);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "type RESTORE to activate this catalog backup");
  }
  EXPECT_EQ(names(), "new");

  auto restored = restore_catalog_backup(slot, paths, backup->directory, "RESTORE");
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(names(), "old-1,old-2");
  // Reading a vector back shows that the pgvector column came through with its values, not just
  // the names.
  EXPECT_EQ(sql("SELECT embedding::text FROM keepsakes WHERE name = 'old-2'"), "[4,5,6]");
  // Only the previous state is kept beside the cluster, and it holds the changed catalog's files.
  const auto left = siblings();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0].starts_with(".ambrisa-state-") && left[0].ends_with("-rollback")) << left[0];
  // PostgreSQL keeps a PG_VERSION file in its data directories, so this shows the kept folder
  // holds a real one.
  EXPECT_TRUE(fs::is_regular_file(paths.data_root / left[0] / "data" / "PG_VERSION"));
}

// A candidate that fails its check is thrown away; the live catalog is untouched and keeps running.
TEST_F(CatalogRestoreTest, CandidateFailingItsCheckLeavesTheLiveCatalog) {
  auto backup = create_catalog_backup(slot, (temp.path / "backups").string());
  ASSERT_TRUE(backup) << backup.error();
  const fs::path manifest = fs::path(backup->directory) / "manifest.json";
  auto value = nlohmann::ordered_json::parse(read_file(manifest));
  // The dump itself still holds version 2, so the mismatch shows up only once the candidate's own
  // migration table is compared with the manifest.
  value["migrationVersion"] = 1;
  write_file(manifest, value.dump(2));
  sql("INSERT INTO keepsakes VALUES ('new', '[0,0,0]')");
  const std::uint32_t pid = live_pid();

  auto restored = restore_catalog_backup(slot, paths, backup->directory, "RESTORE");
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error(), "restored database migration version does not match the backup manifest");
  // The same process id shows that the live server was never restarted; matching rows alone would
  // not prove that.
  EXPECT_EQ(live_pid(), pid);
  EXPECT_EQ(names(), "new,old-1,old-2");
  EXPECT_TRUE(siblings().empty());
}

// A SQL file that tries a shell command is refused; nothing runs and the live catalog stays.
TEST_F(CatalogRestoreTest, SqlRestoreRunsNoShellCommand) {
  auto dump = create_catalog_sql_backup(slot, (temp.path / "backups" / "catalog.sql").string());
  ASSERT_TRUE(dump) << dump.error();
  const std::string text = read_file(dump->file);
  const fs::path marker = temp.path / "marker";
  // Both lines are psql backslash commands, which the client carries out itself, without the
  // server. If either ran, touch would create the marker file.
  const std::string attacks[] = {
      "\\! touch " + marker.string() + "\n",
      "\\copy (SELECT 1) TO PROGRAM 'touch " + marker.string() + "'\n",
  };
  for (const auto& attack : attacks) {
    const fs::path file = temp.path / "backups" / "attack.sql";
    // The command stands ahead of the dump text, so it must be refused before anything in the dump
    // has taken effect.
    write_file(file, attack + text);
    auto restored = restore_catalog_sql_backup(slot, paths, file.string(), "RESTORE");
    ASSERT_FALSE(restored) << attack;
    EXPECT_NE(restored.error().find("backslash commands are restricted"), std::string::npos) << restored.error();
    EXPECT_FALSE(fs::exists(marker)) << attack;
    EXPECT_EQ(names(), "old-1,old-2");
    EXPECT_TRUE(siblings().empty());
  }
}

// A COPY that would make the server start a program is refused before a
// candidate cluster is started: the program never runs and the live catalog stays.
TEST_F(CatalogRestoreTest, SqlRestoreRunsNoServerProgram) {
  auto dump = create_catalog_sql_backup(slot, (temp.path / "backups" / "catalog.sql").string());
  ASSERT_TRUE(dump) << dump.error();
  const std::string text = read_file(dump->file);
  const fs::path marker = temp.path / "marker";
  // The same statement in three forms: plain, in lower case spread over lines, and as a string run
  // by EXECUTE inside a DO block, where the inner quotes are doubled.
  const std::string attacks[] = {
      "COPY (SELECT 1) TO PROGRAM 'touch " + marker.string() + "';\n",
      "CREATE TABLE t (x text);\ncopy t\n  from program 'touch " + marker.string() + "';\n",
      "DO $run$ BEGIN EXECUTE 'COPY (SELECT 1) TO PROGRAM ''touch " + marker.string() + "'''; END $run$;\n",
  };
  for (const auto& attack : attacks) {
    const fs::path file = temp.path / "backups" / "attack.sql";
    // Added at the end, so the guard has to read through the whole dump to find it.
    write_file(file, text + "\n" + attack);
    auto restored = restore_catalog_sql_backup(slot, paths, file.string(), "RESTORE");
    ASSERT_FALSE(restored) << attack;
    EXPECT_TRUE(restored.error().starts_with("SQL backup was not restored: line ")) << restored.error();
    EXPECT_TRUE(restored.error().ends_with(" makes the database server run a program (COPY ... PROGRAM)"))
        << restored.error();
    EXPECT_FALSE(fs::exists(marker)) << attack;
    EXPECT_EQ(names(), "old-1,old-2");
    EXPECT_TRUE(siblings().empty());
  }
}

TEST(SqlProgramGuard, FindsTheStatementLine) {
  struct Case {
    std::string sql;
    // Counted from 1; nullopt means no such statement was found.
    std::optional<std::size_t> line;
  };
  const Case cases[] = {
      {"COPY t TO PROGRAM 'x';", 1},
      {"select 1;\ncopy t (a, b)\nFROM\n  Program 'x';", 4},
      {"COPY (SELECT 'to program' FROM t) TO STDOUT;", std::nullopt},
      {"COPY t FROM stdin;\nCOPY x TO PROGRAM y\n\\.\nSELECT 1;", std::nullopt},
      {"COPY t FROM stdin;\nrow\n\\.\nCOPY t TO PROGRAM 'x';", 4},
      {"-- COPY t TO PROGRAM 'x';\n/* COPY t TO PROGRAM /* nested */ 'x'; */ SELECT 1;", std::nullopt},
      {"SELECT 'copy t to program ''x''';", 1},
      {"CREATE FUNCTION f() RETURNS void AS $body$\nBEGIN\n  COPY t TO PROGRAM 'x';\nEND $body$ LANGUAGE plpgsql;", 1},
      {"SELECT $1, $$ plain $$;", std::nullopt},
      {"CREATE TABLE \"copy\" (program text); SELECT program FROM \"copy\";", std::nullopt},
      {"COPY t TO '/tmp/file';", std::nullopt},
      {"SELECT E'\\'' ; COPY t TO PROGRAM 'x';", 1},
      {"SELECT 1;\n\\unrestrict abc\n\nCOPY (SELECT 1) TO PROGRAM 'x';\n", 4},
  };
  for (const auto& c : cases) EXPECT_EQ(server_program_statement_line(c.sql), c.line) << c.sql;
}

// A loaded state that does not start is moved aside and the previous one put
// back; a good SQL file then replaces the catalog.
TEST_F(CatalogRestoreTest, SqlRestoreRollsBackAStateThatDoesNotStart) {
  auto dump = create_catalog_sql_backup(slot, (temp.path / "backups" / "catalog.sql").string());
  ASSERT_TRUE(dump) << dump.error();
  const fs::path breaking = temp.path / "backups" / "breaking.sql";
  // The added block writes an invalid shared_buffers value into the candidate's own
  // postgresql.auto.conf. The load still succeeds, because a running server does not take up that
  // file by itself; the next start on that folder fails. It is a COPY to a file, not to a program,
  // so the guard lets it pass.
  write_file(breaking, read_file(dump->file) +
                           "\nDO $$ BEGIN EXECUTE pg_catalog.format('COPY (SELECT %L) TO %L', 'shared_buffers = nonsense', "
                           "pg_catalog.current_setting('data_directory') || '/postgresql.auto.conf'); END $$;\n");
  sql("INSERT INTO keepsakes VALUES ('new', '[0,0,0]')");

  auto failed = restore_catalog_sql_backup(slot, paths, breaking.string(), "RESTORE");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            "database restore activation failed and the previous state was restored: replacement runtime failed to start");
  // The row "new" was added after the dump, so seeing it proves that the previous state is back
  // and not a loaded copy.
  EXPECT_EQ(names(), "new,old-1,old-2");
  const auto left = siblings();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0].starts_with(".ambrisa-restore-") && left[0].ends_with("-failed")) << left[0];

  // The slot must still work after the rollback. The unchanged dump goes through it, and "new"
  // disappears because the dump never held it.
  auto restored = restore_catalog_sql_backup(slot, paths, dump->file, "RESTORE");
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(names(), "old-1,old-2");
}

TEST(CatalogBackupCommands, RefusalsBeforeAnyWork) {
  TempFolder temp;
  PrivateDatabaseSlot slot;
  const PrivateDatabasePaths paths{kRuntimeRoot, temp.path};
  // The slot is empty here as well, yet the message is about the word, so the word is checked
  // first.
  EXPECT_EQ(restore_catalog_sql_backup(slot, paths, "/x.sql", "restore").error(), "type RESTORE to activate this SQL backup");
  EXPECT_EQ(restore_catalog_backup(slot, paths, "/x", "RESTORE").error(), "private database is stopped");
  EXPECT_EQ(create_catalog_backup(slot, temp.path.string()).error(), "private database is stopped");
  EXPECT_EQ(create_catalog_sql_backup(slot, (temp.path / "a.sql").string()).error(), "private database is stopped");
  // A broken slot is reported differently from an empty one, which counts as stopped.
  slot.mark_broken();
  EXPECT_EQ(restore_catalog_backup(slot, paths, "/x", "RESTORE").error(), "private database state is unavailable");
  // Validation takes no slot, so it still answers after the slot is broken and refuses the
  // relative path by itself.
  EXPECT_EQ(validate_catalog_backup(paths, "relative").error(),
            "database backup path must be absolute and outside the live database directory");
}

}  // namespace
}  // namespace ambrisa::desktop
