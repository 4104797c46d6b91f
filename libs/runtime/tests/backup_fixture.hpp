/*
 * Provides the shared setup for backup tests: a scratch folder, a login role with a password, and
 * a migrated catalog filled with known rows. SetUp joins these into one PostgresServer
 * description, which the tests pass to the backup functions or copy and alter. Cleanup lies in the
 * destructors of the members, so it also happens when a test stops at a failed assertion.
 */
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "ambrisa/db/migrations.hpp"
#include "ambrisa/runtime/catalog_backup.hpp"
#include "ambrisa/runtime/postgres_tools.hpp"
#include "ambrisa/testsupport/migrated_database.hpp"
#include "ambrisa/testsupport/test_database.hpp"

namespace backup_test {

namespace fs = std::filesystem;
namespace rt = ambrisa::runtime;

// Reads in binary mode so that dumps and manifests can be compared byte for byte.
inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// A temporary folder removed with everything in it.
struct TempDir {
  TempDir() {
    // mkdtemp replaces the X characters in place, so it needs a writable string rather than a
    // temporary.
    std::string pattern = (fs::temp_directory_path() / "ambrisa-backup-test.XXXXXX").string();
    path = fs::path(::mkdtemp(pattern.data()));
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  fs::path path;
};

// A superuser role with a password, so the tools log in over the loopback
// listener the way they do against a private server.
struct PasswordRole {
  PasswordRole() {
    // The process id separates test programs running at the same time, and the counter separates
    // roles within one process.
    static std::atomic<int> n{0};
    name = "ambrisa_backup_" + std::to_string(::getpid()) + "_" + std::to_string(n++);
    ambrisa::testsupport::run_admin_sql("CREATE ROLE " + name + " LOGIN SUPERUSER PASSWORD '" + password + "'");
  }
  ~PasswordRole() {
    // An exception leaving a destructor would end the test program, so a failed drop is swallowed.
    try {
      ambrisa::testsupport::run_admin_sql("DROP ROLE IF EXISTS " + name);
    } catch (...) {
    }
  }
  std::string name;
  std::string password = "backup-pass-7Q";
};

// A migrated catalog with rows, reachable by the PostgreSQL programs.
class CatalogBackupTest : public ::testing::Test {
 protected:
  // A failed assertion here makes GoogleTest skip the test body, so tests can rely on every field
  // of server being set.
  void SetUp() override {
    const char* port = std::getenv("AMBRISA_TEST_DATABASE_TCP_PORT");
    ASSERT_NE(port, nullptr) << "AMBRISA_TEST_DATABASE_TCP_PORT is not set";
    auto bin = rt::find_postgres_bin_folder();
    ASSERT_TRUE(bin) << "no PostgreSQL programs found";
    // An empty folder plays the part of the live data folder. It gives the path rules something to
    // refuse without touching the data of the running server.
    fs::create_directory(temp.path / "live-data");
    fs::create_directory(temp.path / "backups");
    server.bin_folder = *bin;
    server.data_folder = temp.path / "live-data";
    server.password = role.password;
    server.port = static_cast<std::uint16_t>(std::stoi(port));
    server.user = role.name;
    server.database = catalog.name();
    auto conn = catalog.pool().acquire();
    ASSERT_TRUE(conn);
    // Gives 3 spaces, 500 blobs and 500 assets. Each asset refers to one blob, and all of them
    // share the single space the subquery picks.
    auto filled = (*conn)->execute_script(
        "INSERT INTO spaces (space_id) SELECT gen_random_uuid() FROM generate_series(1, 3);"
        "INSERT INTO blobs (blob_hash, byte_length) SELECT encode(sha256(i::text::bytea), 'hex'), i "
        "  FROM generate_series(1, 500) i;"
        "INSERT INTO assets (asset_id, space_id, original_blob_hash, media_kind) "
        "  SELECT gen_random_uuid(), (SELECT space_id FROM spaces LIMIT 1), blob_hash, 'image' FROM blobs;");
    ASSERT_TRUE(filled) << filled.error().message();
  }

  static std::int64_t schema_version() { return ambrisa::db::embedded_schema_version(); }
  fs::path destination() const { return temp.path / "backups"; }
  fs::path runtime_folder() const { return rt::runtime_folder_of(server.bin_folder); }

  // Passes the same data folder and schema version as backup(), so a backup it made should verify
  // unless a test has changed it.
  std::expected<rt::VerifiedBackup, rt::DatabaseBackupError> verify(const fs::path& folder) const {
    return rt::verify_catalog_backup(runtime_folder(), folder, server.data_folder, schema_version());
  }

  // Fatal assertions cannot be used in a function that returns a value. A failure is therefore
  // recorded and an empty VerifiedBackup returned, so callers that go on to read files should
  // check that path is not empty.
  rt::VerifiedBackup backup() const {
    auto made = rt::create_database_backup(server, destination(), schema_version());
    if (!made) ADD_FAILURE() << made.error().message();
    return made ? *made : rt::VerifiedBackup{};
  }

  // Members are destroyed in reverse order: the catalog goes before the role, and the scratch
  // folder goes last.
  TempDir temp;
  PasswordRole role;
  ambrisa::testsupport::MigratedDatabase catalog;
  rt::PostgresServer server;
};

}  // namespace backup_test
