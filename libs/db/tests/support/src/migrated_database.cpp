/*
 * Gives each test a migrated catalog by copying a template database rather than running the
 * migrations again. The migration set is hashed to a key, the key names the template, and the
 * template is built if the cluster lacks it. A mutex and a map keep threads of one process from
 * repeating the work, while an advisory lock does the same between processes. The copy gets its
 * own name and pool, and both go when the object is destroyed.
 */
#include "ambrisa/testsupport/migrated_database.hpp"

#include "ambrisa/db/connection.hpp"
#include "ambrisa/db/open.hpp"
#include "ambrisa/testsupport/test_database.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>

namespace ambrisa::testsupport {
namespace {

// Serialises template builds across the test processes of one cluster.
constexpr std::int64_t kTemplateLockKey = 0x616d627269736154;  // "ambrisaT"

// Covers version, description and checksum in set order, so a change to one of them, or to the
// order, leads to a new template.
std::string set_key(const db::MigrationSet& set) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  for (const db::Migration& m : set) {
    const std::string version = std::to_string(m.version) + ":" + m.description + ":";
    EVP_DigestUpdate(ctx, version.data(), version.size());
    EVP_DigestUpdate(ctx, m.checksum.data(), m.checksum.size());
  }
  unsigned char digest[32];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx, digest, &length);
  EVP_MD_CTX_free(ctx);
  static const char* hex = "0123456789abcdef";
  std::string out;
  // 12 bytes give 24 digits; with the 12-character prefix the name has 36, within PostgreSQL's
  // 63-byte limit.
  for (int i = 0; i < 12; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

// The random part covers a process id that comes round again while a database from an earlier run
// still exists.
std::string unique_suffix() {
  static std::atomic<unsigned> counter{0};
  std::random_device device;
  return std::to_string(::getpid()) + "_" + std::to_string(counter++) + "_" + std::to_string(device() % 1000000);
}

void must(const std::expected<std::uint64_t, db::DbError>& done, const std::string& what) {
  if (!done) throw std::runtime_error(what + ": " + done.error().message());
}

std::string build_template(const db::MigrationSet& set, const std::string& name) {
  auto admin = db::connect(url_for_database("postgres"), std::chrono::steady_clock::now() + std::chrono::seconds(30));
  if (!admin) throw std::runtime_error("cannot connect to the test cluster: " + admin.error().message());
  db::Connection& conn = **admin;
  must(conn.execute("SELECT pg_advisory_lock($1)", {kTemplateLockKey}), "template lock");
  // Looked up under the lock, so a process that waited sees the template another one has just
  // finished.
  auto exists = conn.query("SELECT 1 FROM pg_database WHERE datname = $1", {name});
  if (!exists) throw std::runtime_error("cannot look up the template: " + exists.error().message());
  if (exists->empty()) {
    const std::string building = "ambrisa_tplbuild_" + unique_suffix();
    must(conn.execute("CREATE DATABASE " + building), "create the template");
    {
      db::OpenOptions options;
      options.migrations = &set;
      // Opening the database runs the migrations. The pool ends with this scope, before the steps
      // below that need the database free of sessions.
      auto pool = db::open_database(url_for_database(building), options);
      if (!pool) {
        (void)conn.execute("DROP DATABASE IF EXISTS " + building + " WITH (FORCE)");
        throw std::runtime_error("cannot migrate the template database: " + pool.error().message());
      }
    }
    // New connections are barred first, so none can slip in between ending the old sessions and
    // the rename. The bar stays on the template, since PostgreSQL also refuses to copy a database
    // others are connected to.
    must(conn.execute("ALTER DATABASE " + building + " WITH ALLOW_CONNECTIONS false"), "close the template");
    // Sessions that just closed may still be leaving.
    must(conn.execute("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = $1", {building}),
         "end template sessions");
    must(conn.execute("ALTER DATABASE " + building + " RENAME TO " + name), "name the template");
  }
  (void)conn.execute("SELECT pg_advisory_unlock($1)", {kTemplateLockKey});
  return name;
}

}  // namespace

std::string migrated_template(const db::MigrationSet& set) {
  static std::mutex mutex;
  static std::map<std::string, std::string> built;
  const std::string key = set_key(set);
  // Held during the build, so other threads wait for it. If the build throws, nothing is stored
  // and the next call tries again.
  std::lock_guard lock(mutex);
  if (auto it = built.find(key); it != built.end()) return it->second;
  const std::string name = build_template(set, "ambrisa_tpl_" + key);
  built.emplace(key, name);
  return name;
}

MigratedDatabase::MigratedDatabase() : MigratedDatabase(db::embedded_migrations()) {}

MigratedDatabase::MigratedDatabase(const db::MigrationSet& set) : name_("ambrisa_test_" + unique_suffix()) {
  const std::string tpl = migrated_template(set);
  run_admin_sql("CREATE DATABASE " + name_ + " TEMPLATE " + tpl);
  url_ = url_for_database(name_);
  // A plain pool, not open_database: start-up repairs ran on the template and do not run again on
  // the copy.
  auto pool = db::Pool::create(url_);
  if (!pool) throw std::runtime_error("cannot create a pool: " + pool.error().message());
  pool_.emplace(std::move(*pool));
}

MigratedDatabase::~MigratedDatabase() {
  // Closes the fixture's own pool before the drop; FORCE ends sessions still left.
  pool_.reset();
  try {
    run_admin_sql("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
  } catch (const std::exception& error) {
    ADD_FAILURE() << error.what();
  }
}

const db::Pool& MigratedDatabase::pool() const { return *pool_; }

}  // namespace ambrisa::testsupport
