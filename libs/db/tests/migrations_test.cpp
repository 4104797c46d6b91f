// The migration runner against real databases: history rows, checksums, the
// five refusals, the lock, and two opens at once.
#include "ambrisa/db/db.hpp"
#include "ambrisa/testsupport/migrated_database.hpp"
#include "ambrisa/testsupport/test_database.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <future>
#include <thread>

namespace {

using namespace ambrisa::db;
using ambrisa::testsupport::TestDatabase;

// Three versions with results that are easy to look up: a table with one row, an empty table, and
// a function whose body contains semicolons, so its text cannot be cut at each semicolon.
MigrationSet small_set() {
  return {
      Migration::make(1, "first table", "CREATE TABLE one (id int PRIMARY KEY);\nINSERT INTO one VALUES (1);"),
      Migration::make(2, "second table", "CREATE TABLE two (id int PRIMARY KEY);"),
      Migration::make(3, "function", "CREATE FUNCTION f() RETURNS int LANGUAGE plpgsql AS $$ BEGIN RETURN 3; END; $$;"),
  };
}

// The options hold a pointer to the set, not a copy, so the set has to outlive the call.
std::expected<Pool, DbError> open_with(const std::string& url, const MigrationSet& set) {
  OpenOptions options;
  options.migrations = &set;
  return open_database(url, options);
}

Pool open_ok(const std::string& url, const MigrationSet& set) {
  auto pool = open_with(url, set);
  if (!pool) throw std::runtime_error(pool.error().message());
  return *pool;
}

// Success gives a text of its own, so a comparison with an expected message fails readably when
// the database opens after all.
std::string open_error(const std::string& url, const MigrationSet& set) {
  auto pool = open_with(url, set);
  return pool ? std::string("(opened)") : pool.error().message();
}

// The query must name its column n and return a bigint. count(*) does so already; f() returns int
// and is cast by its callers.
std::int64_t scalar(const Pool& pool, const std::string& sql) {
  auto conn = pool.acquire();
  auto row = (*conn)->query_one(sql);
  if (!row) throw std::runtime_error(row.error().message());
  return *row->get<std::int64_t>("n");
}

// Connects without the migration runner, so a test can alter the history behind its back. Takes a
// script, which may hold several statements.
void admin(const std::string& url, const std::string& sql) {
  auto pool = Pool::create(url);
  auto conn = pool->acquire();
  ASSERT_TRUE(conn) << conn.error().message();
  auto done = (*conn)->execute_script(sql);
  ASSERT_TRUE(done) << done.error().message();
}

TEST(Migrations, FreshApplyWritesHistoryAndReopenAppliesNothing) {
  TestDatabase db;
  const MigrationSet set = small_set();
  {
    Pool pool = open_ok(db.url(), set);
    auto conn = pool.acquire();
    auto rows = (*conn)->query(
        "SELECT version, description, success, checksum, execution_time FROM _sqlx_migrations ORDER BY version");
    ASSERT_TRUE(rows) << rows.error().message();
    ASSERT_EQ(rows->size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
      const Row row = (*rows)[i];
      EXPECT_EQ(*row.get<std::int64_t>("version"), set[i].version);
      EXPECT_EQ(*row.get<std::string>("description"), set[i].description);
      EXPECT_TRUE(*row.get<bool>("success"));
      // The stored checksum must equal the one computed from the text, byte for byte, since later
      // opens detect changes by it.
      EXPECT_EQ(*row.get<Bytes>("checksum"), Bytes(set[i].checksum.begin(), set[i].checksum.end()));
      EXPECT_GE(*row.get<std::int64_t>("execution_time"), 0);
    }
    EXPECT_EQ(scalar(pool, "SELECT f()::bigint AS n"), 3);
  }
  // Marks the history rows with a value that a rewrite would replace. After the second open all
  // three must still carry it.
  admin(db.url(), "UPDATE _sqlx_migrations SET execution_time = 12345");
  Pool again = open_ok(db.url(), set);
  EXPECT_EQ(scalar(again, "SELECT count(*) AS n FROM _sqlx_migrations WHERE execution_time = 12345"), 3);
  // A second run of version 1 would have failed on the existing table or added a row.
  EXPECT_EQ(scalar(again, "SELECT count(*) AS n FROM one"), 1);
}

TEST(Migrations, ChecksumIsSha384OfTheText) {
  const Migration m = Migration::make(7, "x", "SELECT 1;\r\n");
  unsigned char expected[48];
  unsigned int length = 0;
  // Hashes all 11 bytes, carriage return and line feed included: line ends are not normalised, so
  // changing them in a migration changes its checksum.
  EVP_Digest("SELECT 1;\r\n", 11, expected, &length, EVP_sha384(), nullptr);
  ASSERT_EQ(length, 48u);
  EXPECT_TRUE(std::equal(m.checksum.begin(), m.checksum.end(), expected));
}

TEST(Migrations, LockKeyIsCrc32OfTheNameTimesTheConstant) {
  // CRC-32 (IEEE) of "postgres" is 359303029.
  EXPECT_EQ(migration_lock_key("postgres"), 359303029LL * 1026731422LL);
  // A CRC-32 is below 2^32, so the product stays under about 4.41e18 and fits a signed 64-bit key
  // without overflow.
  EXPECT_EQ(migration_lock_key("ambrisa"), 1647359457663644822LL);
}

TEST(Migrations, Refusals) {
  struct Case {
    const char* name;
    std::string history_change;  // run after a successful open with small_set()
    MigrationSet set;            // the set of the second open
    std::string message;
  };
  MigrationSet modified = small_set();
  // Same version and description with a different column type: the changed text alone must be
  // enough for a refusal.
  modified[1] = Migration::make(2, "second table", "CREATE TABLE two (id bigint PRIMARY KEY);");
  MigrationSet fewer = small_set();
  fewer.pop_back();
  // The same message serves a migration dropped from the set and one recorded by a newer program,
  // since both are history rows without a counterpart. When versions 2 and 3 are both marked
  // unsuccessful, the message names the lower one.
  const std::vector<Case> cases = {
      {"modified", "", modified, "migration 2 was previously applied but has been modified"},
      {"missing", "", fewer, "migration 3 was previously applied but is missing in the resolved migrations"},
      {"newer program", "INSERT INTO _sqlx_migrations VALUES (104, 'later', now(), true, '\\x00', 1)", small_set(),
       "migration 104 was previously applied but is missing in the resolved migrations"},
      {"partly applied", "UPDATE _sqlx_migrations SET success = false WHERE version >= 2", small_set(),
       "migration 2 is partially applied; fix and remove row from `_sqlx_migrations` table"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new database per case, because each one leaves an altered history or a refused open
    // behind.
    TestDatabase db;
    (void)open_ok(db.url(), small_set());
    if (!c.history_change.empty()) admin(db.url(), c.history_change);
    EXPECT_EQ(open_error(db.url(), c.set), c.message);
  }
}

TEST(Migrations, ModifiedStopsAfterApplyingMissingLowerVersions) {
  TestDatabase db;
  (void)open_ok(db.url(), small_set());
  // The table has to go along with the history row; otherwise applying version 1 again would fail
  // on CREATE TABLE.
  admin(db.url(), "DELETE FROM _sqlx_migrations WHERE version = 1; DROP TABLE one;");
  MigrationSet set = small_set();
  set[2] = Migration::make(3, "function", "SELECT 'changed';");
  EXPECT_EQ(open_error(db.url(), set), "migration 3 was previously applied but has been modified");
  // The original set is accepted again, and one row in the table means that version 1 was applied
  // once over the two opens, not once in each.
  Pool pool = open_ok(db.url(), small_set());
  EXPECT_EQ(scalar(pool, "SELECT count(*) AS n FROM one"), 1);  // version 1 was re-applied
}

TEST(Migrations, FailingSqlLeavesNoRowAndIsRetriedNextOpen) {
  TestDatabase db;
  MigrationSet set = small_set();
  // The first statement works and the second fails, so the test can tell whether the whole
  // migration is undone or just its failing part.
  set.push_back(Migration::make(4, "broken", "CREATE TABLE four (id int); SELECT no_such_column FROM four;"));
  const std::string message = open_error(db.url(), set);
  EXPECT_EQ(message, "while executing migration 4: error returned from database: column \"no_such_column\" does not exist");
  {
    // A plain pool, since opening through the runner would try the broken migration again.
    auto pool = Pool::create(db.url());
    // Versions 1 to 3 were applied before the failure and keep their rows; a failure undoes its
    // own migration and not the earlier ones.
    EXPECT_EQ(scalar(*pool, "SELECT count(*) AS n FROM _sqlx_migrations"), 3);
    EXPECT_EQ(scalar(*pool, "SELECT count(*) AS n FROM pg_tables WHERE tablename = 'four'"), 0);
    // The failed run's lock went with its closed session (which may take a moment to end).
    const std::string held = "SELECT count(*) AS n FROM pg_locks WHERE locktype = 'advisory' AND database = "
                             "(SELECT oid FROM pg_database WHERE datname = current_database())";
    // Polls up to 100 times, 20 ms apart, so about two seconds at most, and stops as soon as the
    // lock is gone.
    for (int i = 0; i < 100 && scalar(*pool, held) != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(scalar(*pool, held), 0);
  }
  // The failed version left no row and thus no checksum, so a new text under number 4 is applied
  // as new and not refused as modified.
  set[3] = Migration::make(4, "fixed", "CREATE TABLE four (id int);");
  Pool pool = open_ok(db.url(), set);
  EXPECT_EQ(scalar(pool, "SELECT count(*) AS n FROM _sqlx_migrations"), 4);
}

TEST(Migrations, TwoOpensAtOnceApplyEachMigrationOnce) {
  TestDatabase db;
  // A slow first migration, so the second open has to wait on the lock.
  MigrationSet set = small_set();
  set[0] = Migration::make(1, "first table",
                           "SELECT pg_sleep(0.3); CREATE TABLE one (id int PRIMARY KEY); INSERT INTO one VALUES (1);");
  // The async policy forces two real threads. With the default policy both calls could be deferred
  // until get() and run one after the other, without ever meeting at the lock.
  auto a = std::async(std::launch::async, [&] { return open_with(db.url(), set); });
  auto b = std::async(std::launch::async, [&] { return open_with(db.url(), set); });
  auto pa = a.get();
  auto pb = b.get();
  ASSERT_TRUE(pa) << pa.error().message();
  ASSERT_TRUE(pb) << pb.error().message();
  // Had both opens applied version 1, the second would have failed on the existing table, so one
  // row and three history rows mean that the later open found the work done.
  EXPECT_EQ(scalar(*pa, "SELECT count(*) AS n FROM one"), 1);
  EXPECT_EQ(scalar(*pa, "SELECT count(*) AS n FROM _sqlx_migrations"), 3);
}

TEST(Migrations, EmbeddedSetIsOrderedAndNamedFromItsFiles) {
  const MigrationSet& set = embedded_migrations();
  for (std::size_t i = 0; i < set.size(); ++i) {
    // Versions run from 1 without gaps, so the number of migrations is also the schema version
    // checked at the end.
    EXPECT_EQ(set[i].version, static_cast<std::int64_t>(i + 1));
    EXPECT_FALSE(set[i].description.empty());
    // A description is to read as words, so no underscore may be left in it.
    EXPECT_EQ(set[i].description.find('_'), std::string::npos);
  }
  EXPECT_EQ(embedded_schema_version(), static_cast<std::int64_t>(set.size()));
}

TEST(Migrations, MigratedDatabaseComesFromTheTemplate) {
  // Passing a set of its own shows that the helper is not tied to the embedded migrations; both
  // the history and the function must be there.
  ambrisa::testsupport::MigratedDatabase db(small_set());
  EXPECT_EQ(scalar(db.pool(), "SELECT count(*) AS n FROM _sqlx_migrations"), 3);
  EXPECT_EQ(scalar(db.pool(), "SELECT f()::bigint AS n"), 3);
}

}  // namespace
