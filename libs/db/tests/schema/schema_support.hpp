#pragma once
// Helpers for the catalog schema tests: the migration files in version order,
// applying them to a test database with plain libpq, and small query helpers.

#include <libpq-fe.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ambrisa::schematest {

struct MigrationFile {
  std::int64_t version = 0;
  std::string description;  // the file name's words, "_" read as blanks
  std::filesystem::path path;
  std::string sql;          // the file's bytes, unchanged
};

// The migrations folder: AMBRISA_SCHEMA_MIGRATIONS_DIR when set, otherwise the
// tree's libs/db/migrations.
std::filesystem::path migrations_dir();

// Every NNNN_<words>.sql file of the folder, ascending by version.
std::vector<MigrationFile> migration_files();

// The highest version the catalog is built to; the schema is complete when the
// folder holds every version from 1 to it.
inline constexpr std::int64_t kFinalVersion = 103;
bool migration_set_complete(const std::vector<MigrationFile>& files);
bool has_version(const std::vector<MigrationFile>& files, std::int64_t version);

// Lower-case hexadecimal SHA-384 of the bytes.
std::string sha384_hex(const std::string& bytes);

using Result = std::unique_ptr<PGresult, decltype(&PQclear)>;

// One connection to a test database.
class Connection {
 public:
  explicit Connection(const std::string& url);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  PGconn* raw() const { return conn_; }

  // Runs SQL as one simple query; fails the calling test when it is refused.
  Result exec(const std::string& sql);
  // Runs SQL and returns the server's error, or nullopt when it succeeded.
  struct Failure {
    std::string sqlstate;
    std::string constraint;  // the constraint the server names, if any
    std::string message;
  };
  std::optional<Failure> try_exec(const std::string& sql);
  // The single value of a one-row, one-column query ("<null>" for NULL).
  std::string value(const std::string& sql);
  // Every row of a query, its columns joined by "|" (NULL as "<null>").
  std::vector<std::string> rows(const std::string& sql);

 private:
  PGconn* conn_ = nullptr;
};

// Applies the migrations whose version lies in [from, to], each in its own
// transaction, stopping the test at the first one the server refuses.
void apply_migrations(Connection& conn, const std::vector<MigrationFile>& files, std::int64_t from,
                      std::int64_t to);

// The name of a database holding every migration of the folder, built once per
// cluster (under an advisory lock) and then only copied.
std::string migrated_database_template(const std::vector<MigrationFile>& files);

// A test database of its own, copied from the migrated template; dropped at the
// end of the test.
class MigratedDatabase {
 public:
  explicit MigratedDatabase(const std::vector<MigrationFile>& files);
  ~MigratedDatabase();
  MigratedDatabase(const MigratedDatabase&) = delete;
  MigratedDatabase& operator=(const MigratedDatabase&) = delete;
  const std::string& url() const { return url_; }

 private:
  std::string name_;
  std::string url_;
};

}  // namespace ambrisa::schematest
