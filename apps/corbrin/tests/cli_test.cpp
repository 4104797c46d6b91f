// The built program as a child: command-line modes, start-up refusals and the
// standard-input host lifetime.
#include <gtest/gtest.h>

#include <libpq-fe.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "ambrisa/testsupport/test_database.hpp"
#include "test_client.hpp"

namespace corbrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Child;

struct Run {
  int code;
  std::string out, err;
};

Run run(std::vector<std::string> arguments, std::map<std::string, std::string> env = {}) {
  arguments.insert(arguments.begin(), CORBRIN_BINARY);
  Child child(arguments, env, false);
  auto code = child.wait(30s);
  return {code.value_or(-1), child.out(), child.err()};
}

fs::path temp_folder(const std::string& name) {
  const fs::path path = fs::temp_directory_path() / ("corbrin-" + name + "-" + std::to_string(::getpid()));
  fs::remove_all(path);
  fs::create_directories(path);
  return path;
}

TEST(CommandLine, Modes) {
  const fs::path root = temp_folder("cli");
  fs::create_directories(root / "backup-1");
  const std::string verify_usage = "usage: corbrin --verify-catalog-backup ABSOLUTE_ROOT ABSOLUTE_DIRECTORY\n";
  const std::string missing_url = "corbrin: invalid server configuration: AMBRISA_DATABASE_URL is required\n";
  struct Case {
    std::vector<std::string> arguments;
    int code;
    std::string out;
    std::string err_prefix;
  };
  const std::vector<Case> cases = {
      {{"--catalog-schema-version"}, 0, "103\n", ""},
      {{"--catalog-schema-version", "extra"}, 1, "", "usage: corbrin --catalog-schema-version\n"},
      {{"--verify-catalog-backup", root.string()}, 1, "", verify_usage},
      {{"--verify-catalog-backup", "a", "b", "c"}, 1, "", verify_usage},
      {{"--verify-catalog-backup", root.string(), "relative"}, 1, "",
       "catalog backup verification failed: InvalidRequest(\"backup directory must be absolute\")\n"},
      {{"--verify-catalog-backup", (root / "backup-1").string(), root.string()}, 1, "",
       "catalog backup verification failed: Forbidden(\"backup path is outside AMBRISA_BACKUP_ROOT\")\n"},
      {{"--verify-catalog-backup", root.string(), (root / "backup-1").string()}, 1, "",
       "catalog backup verification failed: "},
      {{}, 1, "", missing_url},
      {{"serve"}, 1, "", missing_url},
      {{"--help", "--catalog-schema-version"}, 1, "", missing_url},
  };
  for (const auto& c : cases) {
    const auto result = run(c.arguments);
    const std::string shown = c.arguments.empty() ? "(none)" : c.arguments[0];
    EXPECT_EQ(result.code, c.code) << shown;
    EXPECT_EQ(result.out, c.out) << shown;
    EXPECT_TRUE(result.err.starts_with(c.err_prefix)) << shown << ": " << result.err;
    if (c.err_prefix.starts_with("catalog backup")) {
      EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << "one line";
    }
  }
  fs::remove_all(root);
}

TEST(CommandLine, RefusalsAfterTheCatalogOpened) {
  ambrisa::testsupport::TestDatabase database;
  const fs::path cache = temp_folder("refusals");
  struct Case {
    std::string key;
    std::optional<std::string> value;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"AMBRISA_API_ALLOWED_ORIGINS", std::nullopt,
       "corbrin: invalid server configuration: AMBRISA_API_ALLOWED_ORIGINS is required\n"},
      {"AMBRISA_API_TLS_ADVERTISED_HOST", "localhost",
       "corbrin: invalid server configuration: AMBRISA_API_TLS_STORAGE_ROOT and AMBRISA_API_TLS_ADVERTISED_HOST must be "
       "set together\n"},
      {"AMBRISA_DATABASE_URL", "postgresql:///nonexistent_catalog_db?host=/nonexistent-socket-dir",
       "/nonexistent-socket-dir/"},
  };
  for (const auto& c : cases) {
    auto env = testing::server_environment(database.url(), cache.string());
    env["AMBRISA_API_ONLY"] = "1";
    if (c.value) {
      env[c.key] = *c.value;
    } else {
      env.erase(c.key);
    }
    const auto result = run({}, env);
    EXPECT_EQ(result.code, 1) << c.key;
    EXPECT_EQ(result.err.back(), '\n');
    EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << "one line: " << result.err;
    EXPECT_NE(result.err.find(c.err), std::string::npos) << c.key << ": " << result.err;
  }
  fs::remove_all(cache);
}

TEST(HostLifetime, ClosingStandardInputEndsTheServer) {
  ambrisa::testsupport::TestDatabase database;
  const fs::path cache = temp_folder("lifetime");
  auto env = testing::server_environment(database.url(), cache.string());
  env["AMBRISA_HOST_LIFETIME_STDIN"] = "1";
  const std::string health = "http://" + env["AMBRISA_API_BIND"] + "/healthz";

  Child child({CORBRIN_BINARY}, env, true);
  bool up = false;
  for (int i = 0; i < 200 && !up; ++i) {
    up = testing::send({.url = health}).status == 200;
    if (!up) std::this_thread::sleep_for(25ms);
  }
  ASSERT_TRUE(up) << child.err();
  child.write_stdin("a line the server ignores\n");
  child.write_stdin("another\n");
  EXPECT_EQ(child.wait(200ms), std::nullopt) << "still serving";
  EXPECT_EQ(testing::send({.url = health}).status, 200);
  child.close_stdin();
  EXPECT_EQ(child.wait(10s), std::optional<int>(0)) << child.err();
  EXPECT_EQ(child.out(), "");
  fs::remove_all(cache);
}

TEST(HostLifetime, EmptyStandardInputStopsAtOnceAndWithoutTheSwitchItIsIgnored) {
  ambrisa::testsupport::TestDatabase database;
  const fs::path cache = temp_folder("lifetime-empty");
  auto env = testing::server_environment(database.url(), cache.string());
  env["AMBRISA_HOST_LIFETIME_STDIN"] = "1";
  {
    Child child({CORBRIN_BINARY}, env, false);  // standard input is /dev/null
    EXPECT_EQ(child.wait(10s), std::optional<int>(0)) << child.err();
  }
  env["AMBRISA_HOST_LIFETIME_STDIN"] = "0";
  Child child({CORBRIN_BINARY}, env, false);
  EXPECT_EQ(child.wait(500ms), std::nullopt) << child.err();
  fs::remove_all(cache);
}

}  // namespace
}  // namespace corbrin

namespace corbrin {
namespace {

std::string scalar(const std::string& url, const std::string& sql) {
  PGconn* connection = PQconnectdb(url.c_str());
  PGresult* result = PQexec(connection, sql.c_str());
  std::string value = PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) == 1 ? PQgetvalue(result, 0, 0)
                                                                                          : PQresultErrorMessage(result);
  PQclear(result);
  PQfinish(connection);
  return value;
}

TEST(Startup, SpaceAndDefaultLibrarySource) {
  ambrisa::testsupport::TestDatabase database;
  const fs::path cache = temp_folder("startup");
  auto env = testing::server_environment(database.url(), cache.string());
  env["AMBRISA_HOST_LIFETIME_STDIN"] = "1";  // standard input is /dev/null: start, then stop at once
  env["AMBRISA_LIBRARY_ROOT"] = (cache / "photos/./library/").string();
  env["AMBRISA_BACKUP_ROOT"] = (cache / "backups/catalog").string();
  for (int start = 0; start < 2; ++start) {
    Child child({CORBRIN_BINARY}, env, false);
    EXPECT_EQ(child.wait(60s), std::optional<int>(0)) << child.err();
  }
  EXPECT_EQ(scalar(database.url(), "SELECT count(*) FROM spaces WHERE space_id = '0f4d2c9e-6a1b-4c3d-9e8f-7a6b5c4d3e2f'"), "1");
  EXPECT_EQ(scalar(database.url(), "SELECT count(*) FROM managed_libraries"), "1");
  EXPECT_EQ(scalar(database.url(), "SELECT root_path FROM managed_libraries"), (cache / "photos/library/").string());
  EXPECT_EQ(scalar(database.url(), "SELECT count(*) FROM jobs WHERE kind = 'import_scan'"), "1");
  EXPECT_TRUE(fs::is_directory(cache / "backups/catalog"));

  // A regular file as the library root stops start-up with the system's message.
  std::ofstream(cache / "file") << "x";
  env["AMBRISA_LIBRARY_ROOT"] = (cache / "file").string();
  Child refused({CORBRIN_BINARY}, env, false);
  EXPECT_EQ(refused.wait(60s), std::optional<int>(1));
  EXPECT_NE(refused.err().find("\ncorbrin: "), std::string::npos) << refused.err();
  EXPECT_EQ(refused.err().find("invalid server configuration"), std::string::npos) << refused.err();
  fs::remove_all(cache);
}

// A configured phone sync host that cannot run is said at start-up; a plain
// credentials file is rewritten protected before serving, and one that cannot
// be read stops start-up.
TEST(Startup, SyncHostLineAndCredentialMigration) {
  ambrisa::testsupport::TestDatabase database;
  const fs::path cache = temp_folder("credentials");
  auto env = testing::server_environment(database.url(), cache.string());
  env["AMBRISA_HOST_LIFETIME_STDIN"] = "1";
  env["AMBRISA_API_ONLY"] = "1";
  env["AMBRISA_SYNC_ADVERTISED_HOST"] = "photos.example";
  env["AMBRISA_CREDENTIALS_KEY_DIR"] = (cache / "keys").string();
  std::ofstream(cache / "credentials.json") << R"({"webdav/1":{"username":"u","password":"p"}})";
  {
    Child child({CORBRIN_BINARY}, env, false);
    EXPECT_EQ(child.wait(60s), std::optional<int>(0)) << child.err();
    EXPECT_NE(child.err().find("corbrin mobile synchronization is unavailable: the phone sync host is not available "
                               "in this build\n"),
              std::string::npos)
        << child.err();
  }
  std::ifstream in(cache / "credentials.json", std::ios::binary);
  const std::string stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(stored.starts_with(std::string_view("ambrisa.credentials.dpapi.v1\0", 29)));
  EXPECT_EQ(stored.find("\"p\""), std::string::npos) << "the password is no longer in the clear";
  EXPECT_EQ(fs::status(cache / "credentials.json").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  std::ofstream(cache / "credentials.json", std::ios::trunc) << "not json";
  env.erase("AMBRISA_SYNC_ADVERTISED_HOST");
  Child refused({CORBRIN_BINARY}, env, false);
  EXPECT_EQ(refused.wait(60s), std::optional<int>(1));
  // The store's error is named by its case, the developer form of a storage-provider error.
  EXPECT_NE(refused.err().find("corbrin: credential migration failed: CredentialUnavailable\n"), std::string::npos)
      << refused.err();
  EXPECT_EQ(refused.err().find("mobile synchronization"), std::string::npos) << refused.err();
  fs::remove_all(cache);
}

}  // namespace
}  // namespace corbrin
