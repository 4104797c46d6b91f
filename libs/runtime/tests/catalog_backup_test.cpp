/*
 * Exercises catalog backups end to end with the real PostgreSQL programs: creation, verification,
 * restoring, plain SQL output, and the refusals in between. Tests take a good server description
 * or a good backup from the fixture, change one thing, and check the exact error as well as what
 * is left on disk. Damaged backups go through two separate checks, verify_catalog_backup and
 * verify_server_catalog_backup, which agree on some faults and differ on others. Fake tool folders
 * built from links and scripts produce failures that real programs would not give on demand.
 */
#include <nlohmann/json.hpp>

#include <functional>
#include <regex>
#include <set>

#include "ambrisa/runtime/server_backup_check.hpp"
#include "backup_fixture.hpp"

namespace backup_test {
namespace {

using Kind = rt::DatabaseBackupError::Kind;

// Lists direct children, hidden names included, so a leftover staging folder with a leading dot
// shows up in the comparisons.
std::set<std::string> entries(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// Returns -1 after a failed query. Two failed counts would compare equal, but the expectation here
// has already marked the test as failed.
std::int64_t count(const rt::PostgresServer& server, const std::string& table) {
  auto text = rt::psql_scalar_query(server, "SELECT count(*) FROM " + table);
  EXPECT_TRUE(text) << (text ? "" : text.error().message());
  return text ? std::stoll(*text) : -1;
}

TEST_F(CatalogBackupTest, WritesVerifiesAndRestoresACatalog) {
  const rt::VerifiedBackup made = backup();
  ASSERT_FALSE(made.path.empty());

  // Final name, only the two files, no staging folder left behind.
  EXPECT_TRUE(std::regex_match(made.path.filename().string(),
                               std::regex("ambrisa-backup-[0-9]{8}T[0-9]{6}Z-[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12}")))
      << made.path;
  EXPECT_EQ(entries(destination()), std::set<std::string>{made.path.filename().string()});
  EXPECT_EQ(entries(made.path), (std::set<std::string>{"catalog.dump", "manifest.json"}));

  // The manifest: nine members in order, two-space indentation, no final line break.
  const std::string text = read_file(made.path / "manifest.json");
  const auto& m = made.manifest;
  EXPECT_EQ(m.format, "ambrisa.catalog-backup.v1");
  EXPECT_EQ(m.database_name, "ambrisa");
  EXPECT_EQ(m.dump_file, "catalog.dump");
  EXPECT_EQ(m.migration_version, schema_version());
  EXPECT_EQ(m.postgres_major, 15);
  EXPECT_EQ(m.dump_byte_length, fs::file_size(made.path / "catalog.dump"));
  EXPECT_EQ(m.dump_sha256, *rt::backup_file_sha256(made.path / "catalog.dump"));
  // The text is put together by hand instead of by a JSON library, so member order, spacing and
  // the missing final line break are all part of the comparison.
  const std::string expected = "{\n  \"format\": \"ambrisa.catalog-backup.v1\",\n  \"createdAt\": \"" +
                               ambrisa::json::format_timestamp(m.created_at) +
                               "\",\n  \"databaseName\": \"ambrisa\",\n  \"postgresVersion\": \"" + m.postgres_version +
                               "\",\n  \"postgresMajor\": 15,\n  \"migrationVersion\": " +
                               std::to_string(m.migration_version) + ",\n  \"dumpFile\": \"catalog.dump\",\n"
                               "  \"dumpByteLength\": " + std::to_string(m.dump_byte_length) +
                               ",\n  \"dumpSha256\": \"" + m.dump_sha256 + "\"\n}";
  EXPECT_EQ(text, expected);

  // A later verification and the server's check both accept it.
  auto again = verify(made.path);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->manifest, m);
  auto checked = rt::verify_server_catalog_backup(made.path);
  ASSERT_TRUE(checked) << checked.error().message;

  // pg_restore into a new database gives back the same rows.
  const std::string restored = catalog.name() + "_restored";
  ambrisa::testsupport::run_admin_sql("CREATE DATABASE " + restored);
  auto command = rt::new_postgres_tool_command(rt::postgres_tool_path(server.bin_folder, "pg_restore"), server.password);
  rt::add_connection_arguments(command, server);
  // By default pg_restore carries on after an SQL error; --exit-on-error makes it stop at the
  // first. With --no-owner the restored objects belong to the role that connects.
  for (const std::string& argument : {std::string("-d"), restored, std::string("--no-owner"), std::string("--exit-on-error"),
                                     (made.path / "catalog.dump").string()}) {
    command.args.push_back(argument);
  }
  auto ran = rt::run_postgres_tool(command);
  rt::PostgresServer copy = server;
  copy.database = restored;
  // The result is tested with a plain condition because a fatal assertion would return before the
  // restored database is dropped. The assertion on ran follows after the drop.
  if (ran) {
    for (const char* table : {"spaces", "blobs", "assets", "_sqlx_migrations"}) {
      EXPECT_EQ(count(copy, table), count(server, table)) << table;
    }
    // Comparing two counts alone would also pass for two empty tables, so the known row count is
    // checked as well.
    EXPECT_EQ(count(copy, "assets"), 500);
    EXPECT_EQ(*rt::catalog_migration_version(copy), schema_version());
  }
  // FORCE ends sessions still connected to the database, which would otherwise block the drop.
  ambrisa::testsupport::run_admin_sql("DROP DATABASE IF EXISTS " + restored + " WITH (FORCE)");
  ASSERT_TRUE(ran) << ran.error().message();
}

TEST_F(CatalogBackupTest, TwoBackupsGetDifferentFolders) {
  const auto first = backup();
  const auto second = backup();
  EXPECT_NE(first.path, second.path);
  // Exactly two entries also shows that neither run left a staging folder.
  EXPECT_EQ(entries(destination()).size(), 2u);
}

TEST_F(CatalogBackupTest, CatalogWithoutAppliedMigrationsIsVersionZero) {
  // The scalar query helper serves here just to run a statement. The table stays and becomes
  // empty, which must read as version 0 and not as an error.
  auto emptied = rt::psql_scalar_query(server, "DELETE FROM _sqlx_migrations");
  ASSERT_TRUE(emptied) << emptied.error().message();
  EXPECT_EQ(*rt::catalog_migration_version(server), 0);
  const auto made = backup();
  EXPECT_EQ(made.manifest.migration_version, 0);
  EXPECT_NE(read_file(made.path / "manifest.json").find("\"migrationVersion\": 0,"), std::string::npos);
}

TEST_F(CatalogBackupTest, RefusesBadDestinationsBeforeWriting) {
  write_file(temp.path / "a-file", "x");
  fs::create_directory(server.data_folder / "inside");
  fs::create_directory_symlink(server.data_folder, temp.path / "link-to-data");
  // One case for each way to be wrong: relative, a file, missing, the data folder itself, a folder
  // inside it, and a link leading to it. The link lies outside the data folder, so it is caught
  // only if links are resolved.
  const fs::path cases[] = {"relative/backups", temp.path / "a-file", temp.path / "missing", server.data_folder,
                            server.data_folder / "inside", temp.path / "link-to-data"};
  for (const auto& destination : cases) {
    auto made = rt::create_database_backup(server, destination, schema_version());
    ASSERT_FALSE(made) << destination;
    EXPECT_EQ(made.error().message(), "database backup path must be absolute and outside the live database directory")
        << destination;
  }
  // The one refused destination that is an empty, usable folder must still be empty.
  EXPECT_TRUE(fs::is_empty(server.data_folder / "inside"));
}

TEST_F(CatalogBackupTest, RefusesACatalogNewerThanThisProgram) {
  // Claiming support for one version less makes the current catalog look one migration too new.
  auto made = rt::create_database_backup(server, destination(), schema_version() - 1);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(), "database backup migration " + std::to_string(schema_version()) +
                                        " is newer than this application supports (" +
                                        std::to_string(schema_version() - 1) + ")");
  EXPECT_TRUE(fs::is_empty(destination()));
}

TEST_F(CatalogBackupTest, FailedDumpLeavesNothingAndNamesTheTool) {
  rt::PostgresServer wrong = server;
  wrong.password = "not-the-password";
  // The version reads go through psql with the wrong password too: a failure
  // is reported before anything is written.
  auto made = rt::create_database_backup(wrong, destination(), schema_version());
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().kind, Kind::command_failed);
  // psql exits with code 2 when it cannot connect, so the message shows that the version query
  // failed and not the dump.
  EXPECT_NE(made.error().message().find("/psql (exit code: 2): "), std::string::npos) << made.error().message();
  EXPECT_EQ(made.error().message().find("not-the-password"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(destination()));

  // A dump that fails after the staging folder exists removes it.
  rt::PostgresServer no_dump = server;
  const fs::path fake_bin = temp.path / "fake" / "bin";
  fs::create_directories(fake_bin);
  // The real psql is linked in so that the version query succeeds and the run gets as far as
  // pg_dump. /bin/false then exits with code 1 and prints nothing, which accounts for "no
  // diagnostic output" in the expected message.
  fs::create_symlink(rt::postgres_tool_path(server.bin_folder, "psql"), fake_bin / "psql");
  fs::create_symlink("/bin/false", fake_bin / "pg_dump");
  no_dump.bin_folder = fake_bin;
  made = rt::create_database_backup(no_dump, destination(), schema_version());
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(),
            "database backup command failed: " + (fake_bin / "pg_dump").string() + " (exit code: 1): no diagnostic output");
  EXPECT_TRUE(fs::is_empty(destination()));
}

TEST_F(CatalogBackupTest, MigrationDuringTheDumpFailsAndLeavesNothing) {
  // A pg_dump that, once the real one has finished, applies one more migration.
  const fs::path fake_bin = temp.path / "fake" / "bin";
  fs::create_directories(fake_bin);
  for (const char* tool : {"psql", "pg_restore"}) {
    fs::create_symlink(rt::postgres_tool_path(server.bin_folder, tool), fake_bin / tool);
  }
  // The script runs the real pg_dump with the same arguments and passes on its exit code if it
  // fails. Only after a successful dump does psql insert a row for schema_version() + 1, so the
  // version read before the dump no longer matches the one read after it. -X keeps a personal
  // psqlrc from interfering.
  write_file(fake_bin / "pg_dump",
             "#!/bin/sh\n\"" + rt::postgres_tool_path(server.bin_folder, "pg_dump").string() + "\" \"$@\" || exit $?\n"
             "exec \"" + rt::postgres_tool_path(server.bin_folder, "psql").string() + "\" -h 127.0.0.1 -p " +
             std::to_string(server.port) + " -U " + server.user + " -d " + server.database +
             " -X -q -v ON_ERROR_STOP=1 -c \"INSERT INTO _sqlx_migrations (version, description, success, checksum, "
             "execution_time) VALUES (" + std::to_string(schema_version() + 1) + ", 'later', true, '', 0)\"\n");
  // The file was written without execute permission, which a script needs to be started as a
  // program.
  fs::permissions(fake_bin / "pg_dump", fs::perms::owner_all);
  rt::PostgresServer racing = server;
  racing.bin_folder = fake_bin;
  auto made = rt::create_database_backup(racing, destination(), schema_version());
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(), "database migration changed while the backup was being created");
  EXPECT_TRUE(fs::is_empty(destination()));
}

TEST_F(CatalogBackupTest, CrashBeforeTheRenameLeavesNoAcceptableFolder) {
  // The process stops right after the dump: the staging folder stays as it was.
  const fs::path staging = destination() / ".ambrisa-backup-0b5f8e7c-1d2a-4c3b-9e8f-7a6b5c4d3e2f.partial";
  fs::create_directory(staging);
  // Calls the dump step directly, so the folder holds a complete dump but no manifest.
  auto dumped = rt::dump_catalog(server, staging / "catalog.dump");
  ASSERT_TRUE(dumped) << dumped.error().message();
  ASSERT_GT(fs::file_size(staging / "catalog.dump"), 0u);

  // The parent is tried as well: it holds nothing but the staging folder and must not pass for a
  // backup either.
  for (const fs::path& folder : {destination(), staging}) {
    auto verified = verify(folder);
    ASSERT_FALSE(verified) << folder;
    EXPECT_EQ(verified.error().kind, Kind::directory_shape) << folder;
    EXPECT_FALSE(rt::verify_server_catalog_backup(folder)) << folder;
  }
  EXPECT_EQ(rt::verify_server_catalog_backup(staging).error().message, "catalog backup is missing its manifest or dump");
}

TEST_F(CatalogBackupTest, WritesAPlainSqlBackup) {
  const fs::path target = destination() / "catalog.sql";
  auto made = rt::create_sql_backup(server, target.string(), schema_version());
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(made->path, fs::canonical(target));
  EXPECT_EQ(made->byte_length, fs::file_size(target));
  EXPECT_EQ(made->sha256, *rt::backup_file_sha256(target));
  EXPECT_NE(read_file(target).find("CREATE TABLE public.assets"), std::string::npos);
  // Checked before the refused cases add their own folder; a leftover temporary file would show up
  // here.
  EXPECT_EQ(entries(destination()), std::set<std::string>{"catalog.sql"});

  fs::create_directory(destination() / "folder.sql");
  // In order: a relative path, a wrong extension, a file inside the data folder, a directory with
  // an .sql name, and a path whose parent does not exist. All five give the same message.
  const std::string refused[] = {"relative.sql", (destination() / "catalog.txt").string(),
                                 (server.data_folder / "inside.sql").string(), (destination() / "folder.sql").string(),
                                 (temp.path / "missing" / "x.sql").string()};
  for (const auto& path : refused) {
    auto bad = rt::create_sql_backup(server, path, schema_version());
    ASSERT_FALSE(bad) << path;
    EXPECT_EQ(bad.error().message(), "SQL backup must be an absolute regular .sql file outside the live database directory");
  }
}

TEST_F(CatalogBackupTest, EmptySqlOutputIsRefusedAndRemoved) {
  const fs::path temporary = destination() / ".empty.sql.partial";
  auto command = rt::new_postgres_tool_command("/bin/sh", "");
  // With "sh -c" the argument after the script becomes $0, here the temporary path. The
  // redirection creates it empty and the shell exits with 0, so the exit code alone would look
  // like success.
  command.args = {"-c", ": > \"$0\"", temporary.string()};
  auto migration = rt::catalog_migration_version(server);
  ASSERT_TRUE(migration);
  // Called directly with the prepared command, because a real pg_dump would not write an empty
  // file.
  auto made = rt::finish_sql_backup(command, server, *migration, temporary, destination() / "empty.sql");
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(), "database backup archive failed structural validation");
  EXPECT_FALSE(fs::exists(destination() / "empty.sql"));
}

// One good backup, then each damage on a fresh copy of it.
TEST_F(CatalogBackupTest, VerificationRefusesDamagedBackups) {
  const rt::VerifiedBackup good = backup();
  ASSERT_FALSE(good.path.empty());
  // ordered_json keeps the members in their written order, so the edited manifest differs from the
  // original just where the change is made.
  const auto edit_manifest = [](const fs::path& folder, const std::function<void(nlohmann::ordered_json&)>& change) {
    auto value = nlohmann::ordered_json::parse(read_file(folder / "manifest.json"));
    change(value);
    write_file(folder / "manifest.json", value.dump(2));
  };
  // Makes the manifest match the altered dump again. Without this the digest check would fail
  // first and the archive check would never be reached.
  const auto rewrite_digest = [&](const fs::path& folder) {
    edit_manifest(folder, [&](nlohmann::ordered_json& v) {
      v["dumpByteLength"] = fs::file_size(folder / "catalog.dump");
      v["dumpSha256"] = *rt::backup_file_sha256(folder / "catalog.dump");
    });
  };
  const std::string newer = std::to_string(schema_version() + 1);
  // Each case names the damage and what both checks should say about it, since a backup may be
  // refused by one and accepted by the other.
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> damage;
    std::optional<std::string> message;  // this program's verification; none when it accepts, "" for a JSON error
    std::string server_message;  // the server's check; empty when it accepts
  };
  const std::string hash_mismatch = "catalog backup hash does not match manifest";
  const std::string integrity = "database backup byte length or SHA-256 does not match its manifest";
  const std::string shape = "database backup directory must contain exactly two regular non-link files";
  const std::string unsupported = "database backup manifest format or dump file name is unsupported";
  const Case cases[] = {
      {"truncated dump",
       [](const fs::path& f) { fs::resize_file(f / "catalog.dump", fs::file_size(f / "catalog.dump") / 2); }, integrity,
       hash_mismatch},
      {"changed last byte",
       [](const fs::path& f) {
         std::string bytes = read_file(f / "catalog.dump");
         // Flipping the lowest bit always yields a different byte, whatever the last one was.
         bytes.back() = static_cast<char>(bytes.back() ^ 0x01);
         write_file(f / "catalog.dump", bytes);
       },
       integrity, hash_mismatch},
      {"newer migration",
       [&](const fs::path& f) { edit_manifest(f, [&](auto& v) { v["migrationVersion"] = schema_version() + 1; }); },
       "database backup migration " + newer + " is newer than this application supports (" +
           std::to_string(schema_version()) + ")",
       ""},
      {"other major",
       [&](const fs::path& f) { edit_manifest(f, [](auto& v) { v["postgresMajor"] = 16; }); },
       "database backup PostgreSQL major 16 is incompatible with bundled major 15", ""},
      {"upper-case digest",
       [&](const fs::path& f) {
         edit_manifest(f, [](auto& v) {
           // The digits keep their value and change only in case, so the refusal is about the form
           // of the digest and not about a mismatch.
           std::string sha = v["dumpSha256"];
           for (char& c : sha) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
           v["dumpSha256"] = sha;
         });
       },
       unsupported, "catalog backup manifest is unsupported"},
      {"other database name", [&](const fs::path& f) { edit_manifest(f, [](auto& v) { v["databaseName"] = "other"; }); },
       unsupported, ""},
      {"extra file", [](const fs::path& f) { write_file(f / "notes.txt", "hi"); }, shape,
       "catalog backup contains an unexpected file"},
      {"subdirectory", [](const fs::path& f) { fs::create_directory(f / "extra"); }, shape,
       "catalog backup contains a non-regular file"},
      {"dump as a link",
       [](const fs::path& f) {
         // The real dump moves next to the copied folder and the link leads to it. Its content is
         // still right, so being a link is the only fault.
         fs::rename(f / "catalog.dump", f.parent_path() / (f.filename().string() + ".dump"));
         fs::create_symlink(f.parent_path() / (f.filename().string() + ".dump"), f / "catalog.dump");
       },
       shape, "catalog backup contains a non-regular file"},
      {"missing manifest", [](const fs::path& f) { fs::remove(f / "manifest.json"); }, shape,
       "catalog backup is missing its manifest or dump"},
      {"manifest not JSON", [](const fs::path& f) { write_file(f / "manifest.json", "not json"); }, "",
       "catalog backup manifest is invalid: "},
      {"manifest too large",
       [&](const fs::path& f) { edit_manifest(f, [](auto& v) { v["padding"] = std::string(4096, 'p'); }); }, std::nullopt,
       "catalog backup manifest is too large"},
      {"not an archive",
       [&](const fs::path& f) {
         // The text starts with "PGDMP", the signature of a custom-format dump, so looking at the
         // first bytes is not enough to find the fault.
         write_file(f / "catalog.dump", "PGDMP but not really an archive");
         rewrite_digest(f);
       },
       "database backup archive failed structural validation", "catalog backup is not a readable PostgreSQL archive"},
  };
  int index = 0;
  for (const auto& c : cases) {
    // Every case gets its own copy outside the data folder, so one kind of damage cannot affect
    // the next and the location is never the reason for a refusal.
    const fs::path copy = temp.path / ("case-" + std::to_string(index++));
    fs::copy(good.path, copy);
    c.damage(copy);
    auto verified = verify(copy);
    // No message means the backup must be accepted. An empty one stands for a JSON error, where
    // just the kind is compared because the parser words the text. Otherwise the whole message
    // must match.
    if (!c.message) {
      EXPECT_TRUE(verified) << c.name << ": " << (verified ? "" : verified.error().message());
    } else if (c.message->empty()) {
      ASSERT_FALSE(verified) << c.name;
      EXPECT_EQ(verified.error().kind, Kind::json) << c.name;
    } else {
      ASSERT_FALSE(verified) << c.name;
      EXPECT_EQ(verified.error().message(), *c.message) << c.name;
    }
    auto checked = rt::verify_server_catalog_backup(copy);
    if (c.server_message.empty()) {
      EXPECT_TRUE(checked) << c.name << ": " << (checked ? "" : checked.error().message);
    } else {
      ASSERT_FALSE(checked) << c.name;
      // Compares only the beginning, because text such as "catalog backup manifest is invalid: "
      // is followed by the parser's own words.
      EXPECT_EQ(checked.error().message.substr(0, c.server_message.size()), c.server_message) << c.name;
    }
  }
  // A backup inside the live data folder is refused as a path.
  fs::copy(good.path, server.data_folder / "copy");
  auto inside = verify(server.data_folder / "copy");
  ASSERT_FALSE(inside);
  EXPECT_EQ(inside.error().kind, Kind::invalid_backup_path);
}

TEST_F(CatalogBackupTest, ServerCheckKindsAndArchiveTool) {
  const rt::VerifiedBackup good = backup();
  ASSERT_FALSE(good.path.empty());
  // A manifest of exactly 4096 bytes with an extra member is read and accepted.
  const fs::path copy = temp.path / "exact";
  fs::copy(good.path, copy);
  auto value = nlohmann::ordered_json::parse(read_file(copy / "manifest.json"));
  value["note"] = "";
  // Measures the file with an empty note, then fills the note with exactly the missing bytes. A
  // base of 450 would need 3646 letters; each adds one byte because "n" needs no escaping in JSON.
  const std::size_t base = value.dump(2).size();
  value["note"] = std::string(4096 - base, 'n');
  write_file(copy / "manifest.json", value.dump(2));
  // Confirms that the file sits right on the limit, so the acceptance below proves that 4096 bytes
  // are still allowed.
  ASSERT_EQ(fs::file_size(copy / "manifest.json"), 4096u);
  auto checked = rt::verify_server_catalog_backup(copy);
  ASSERT_TRUE(checked) << checked.error().message;

  // With the listing tool missing, the check says so.
  ::setenv("AMBRISA_PG_RESTORE", "/nonexistent/pg_restore", 1);
  // The result is kept and the variable unset before anything is asserted, so a failure cannot
  // leave the bad path set for later tests in this process.
  auto unavailable = rt::verify_server_catalog_backup(copy);
  ::unsetenv("AMBRISA_PG_RESTORE");
  ASSERT_FALSE(unavailable);
  // rfind with start position 0 can match only at the beginning, which makes this a prefix test;
  // the system's own error text after it is left open.
  EXPECT_EQ(unavailable.error().message.rfind("catalog archive validation tool unavailable: ", 0), 0u)
      << unavailable.error().message;
  EXPECT_EQ(unavailable.error().kind, rt::BackupCheckError::Kind::conflict);
}

}  // namespace
}  // namespace backup_test
