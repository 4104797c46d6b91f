/*
 * Loads numbered SQL migration files, applies them over plain libpq and hands each test a database
 * of its own. The sorted list from migration_files feeds the rest: its bytes are hashed into a
 * template name, the template is built under that name if absent, and MigratedDatabase copies it.
 * Refusals surface as gtest failures rather than return codes, except in try_exec, which reports
 * the error to its caller.
 */
#include "schema_support.hpp"

#include "ambrisa/testsupport/test_database.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

namespace ambrisa::schematest {

// An empty variable counts as unset, so the compiled-in path is used then too.
std::filesystem::path migrations_dir() {
  if (const char* dir = std::getenv("AMBRISA_SCHEMA_MIGRATIONS_DIR"); dir != nullptr && *dir != '\0') return dir;
  return AMBRISA_TREE_MIGRATIONS_DIR;
}

// A missing folder yields an empty list, not an error. Two files with the same version are both
// kept; migration_set_complete is what notices them.
std::vector<MigrationFile> migration_files() {
  std::vector<MigrationFile> files;
  const auto dir = migrations_dir();
  if (!std::filesystem::is_directory(dir)) return files;
  static const std::regex name_form("^([0-9]{4})_([a-z0-9_]+)\\.sql$");
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::smatch match;
    const std::string name = entry.path().filename().string();
    if (!std::regex_match(name, match, name_form)) continue;
    MigrationFile file;
    // The conversion is decimal despite leading zeros: "0010_add_tags.sql" gives version 10 and
    // the description "add tags".
    file.version = std::stoll(match[1].str());
    file.description = match[2].str();
    std::replace(file.description.begin(), file.description.end(), '_', ' ');
    file.path = entry.path();
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    file.sql = bytes.str();
    files.push_back(std::move(file));
  }
  // Directory iteration has no defined order, and both apply_migrations and migration_set_complete
  // rely on ascending versions.
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.version < b.version; });
  return files;
}

bool has_version(const std::vector<MigrationFile>& files, std::int64_t version) {
  return std::any_of(files.begin(), files.end(), [&](const auto& f) { return f.version == version; });
}

// Needs the sorted list. With the size already right, a duplicate shows up as a shifted position:
// versions 1, 2, 2 fail at index 2, where 3 is expected.
bool migration_set_complete(const std::vector<MigrationFile>& files) {
  if (files.size() != static_cast<std::size_t>(kFinalVersion)) return false;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (files[i].version != static_cast<std::int64_t>(i) + 1) return false;
  }
  return true;
}

std::string sha384_hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha384(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    // High half first, so byte 0xaf becomes "af"; the 48 digest bytes give 96 characters.
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

Connection::Connection(const std::string& url) : conn_(PQconnectdb(url.c_str())) {
  if (PQstatus(conn_) != CONNECTION_OK) {
    ADD_FAILURE() << "cannot connect to " << url << ": " << PQerrorMessage(conn_);
  }
  // Silences notices, such as the one DROP DATABASE IF EXISTS gives for a missing database, which
  // libpq would print to stderr.
  Result quiet(PQexec(conn_, "SET client_min_messages = warning"), &PQclear);
}

Connection::~Connection() { PQfinish(conn_); }

// The failure is non-fatal and the result is still returned, so a caller carries on with a result
// that has no rows. Empty SQL also counts as refused, since its status is neither of the two
// accepted.
Result Connection::exec(const std::string& sql) {
  Result result(PQexec(conn_, sql.c_str()), &PQclear);
  const auto status = PQresultStatus(result.get());
  EXPECT_TRUE(status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK)
      << "refused: " << sql << "\n" << PQresultErrorMessage(result.get());
  return result;
}

// Records no test failure, so a test can provoke a refusal and check its SQLSTATE or constraint
// name. Fields the server did not send become empty strings.
std::optional<Connection::Failure> Connection::try_exec(const std::string& sql) {
  Result result(PQexec(conn_, sql.c_str()), &PQclear);
  const auto status = PQresultStatus(result.get());
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return std::nullopt;
  auto field = [&](int code) {
    const char* text = PQresultErrorField(result.get(), code);
    return std::string(text == nullptr ? "" : text);
  };
  return Failure{field(PG_DIAG_SQLSTATE), field(PG_DIAG_CONSTRAINT_NAME), PQresultErrorMessage(result.get())};
}

std::vector<std::string> Connection::rows(const std::string& sql) {
  Result result = exec(sql);
  std::vector<std::string> out;
  for (int row = 0; row < PQntuples(result.get()); ++row) {
    std::string line;
    for (int col = 0; col < PQnfields(result.get()); ++col) {
      if (col > 0) line += "|";
      // A row holding 1 and NULL becomes "1|<null>".
      line += PQgetisnull(result.get(), row, col) ? "<null>" : PQgetvalue(result.get(), row, col);
    }
    out.push_back(std::move(line));
  }
  return out;
}

// Only the row count is checked: two columns come back joined by "|", and with several rows the
// first is returned after the failure is recorded.
std::string Connection::value(const std::string& sql) {
  auto all = rows(sql);
  EXPECT_EQ(all.size(), 1u) << sql;
  return all.empty() ? std::string("<no row>") : all.front();
}

void apply_migrations(Connection& conn, const std::vector<MigrationFile>& files, std::int64_t from,
                      std::int64_t to) {
  for (const auto& file : files) {
    if (file.version < from || file.version > to) continue;
    Result begin(PQexec(conn.raw(), "BEGIN"), &PQclear);
    // The simple query protocol lets one file hold many statements. Those PostgreSQL forbids
    // inside a transaction block, such as CREATE INDEX CONCURRENTLY, are refused here.
    Result applied(PQexec(conn.raw(), file.sql.c_str()), &PQclear);
    const auto status = PQresultStatus(applied.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      std::string message = PQresultErrorMessage(applied.get());
      Result rollback(PQexec(conn.raw(), "ROLLBACK"), &PQclear);
      // FAIL returns from this function alone, so callers must check HasFatalFailure before
      // relying on the schema.
      FAIL() << "migration " << file.version << " (" << file.path.filename().string() << ") refused: " << message;
    }
    Result commit(PQexec(conn.raw(), "COMMIT"), &PQclear);
    // Deferred constraints are checked at commit, so a file whose statements all succeeded can
    // still fail here.
    if (PQresultStatus(commit.get()) != PGRES_COMMAND_OK) {
      FAIL() << "migration " << file.version << " failed at commit: " << PQresultErrorMessage(commit.get());
    }
  }
}

namespace {

// A name for the template that changes whenever any migration's bytes change.
std::string template_name(const std::vector<MigrationFile>& files) {
  std::string all;
  for (const auto& f : files) all += std::to_string(f.version) + ":" + sha384_hex(f.sql) + "\n";
  // 19 prefix characters plus 16 digits, plus "_building" during the build, make 44, below
  // PostgreSQL's 63-byte name limit. Lower case matters because the name is used unquoted in DDL
  // but compared as a literal with datname.
  return "ambrisa_schema_tpl_" + sha384_hex(all).substr(0, 16);
}

}  // namespace

std::string migrated_database_template(const std::vector<MigrationFile>& files) {
  const std::string name = template_name(files);
  Connection admin(testsupport::url_for_database("postgres"));
  // One builder at a time across the parallel test programs.
  admin.exec("SELECT pg_advisory_lock(7261049318)");
  // Checked after the lock is held, so a program that waited finds the finished template instead
  // of building it again.
  if (admin.value("SELECT count(*) FROM pg_database WHERE datname = '" + name + "'") == "0") {
    // Work happens under a temporary name and the rename comes last, so an interrupted build is
    // never mistaken for the template; its remains are dropped by the next builder.
    const std::string building = name + "_building";
    admin.exec("DROP DATABASE IF EXISTS " + building + " WITH (FORCE)");
    admin.exec("CREATE DATABASE " + building);
    {
      // The inner scope closes this connection before the rename, which PostgreSQL refuses while a
      // session is open on the database.
      Connection conn(testsupport::url_for_database(building));
      apply_migrations(conn, files, 1, kFinalVersion);
    }
    if (!::testing::Test::HasFatalFailure()) admin.exec("ALTER DATABASE " + building + " RENAME TO " + name);
  }
  admin.exec("SELECT pg_advisory_unlock(7261049318)");
  return name;
}

MigratedDatabase::MigratedDatabase(const std::vector<MigrationFile>& files) {
  static int counter = 0;
  const std::string source = migrated_database_template(files);
  // The process id separates parallel test programs and the counter separates databases within
  // one, as in ambrisa_schema_4711_0 and ambrisa_schema_4711_1.
  name_ = "ambrisa_schema_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
  testsupport::run_admin_sql("CREATE DATABASE " + name_ + " TEMPLATE " + source);
  url_ = testsupport::url_for_database(name_);
}

MigratedDatabase::~MigratedDatabase() {
  // An exception leaving a destructor would terminate the test program, so it is turned into a
  // test failure.
  try {
    testsupport::run_admin_sql("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
  } catch (const std::exception& error) {
    ADD_FAILURE() << error.what();
  }
}

}  // namespace ambrisa::schematest
