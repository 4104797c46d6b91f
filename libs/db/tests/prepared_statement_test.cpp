// Statements prepared once per connection: the same rows as the unprepared
// form over many runs (past the server's switch to a generic plan), one
// server-side statement per text and parameter types, and a table changed
// under a prepared statement; the form held to its generic plan.
#include "ambrisa/db/db.hpp"
#include "ambrisa/testsupport/test_database.hpp"

#include <gtest/gtest.h>

namespace {

using namespace ambrisa::db;
using ambrisa::testsupport::TestDatabase;

std::vector<std::string> texts(const QueryResult& rows) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < rows.size(); ++i) out.push_back(rows[i].get<std::string>("t").value_or("?"));
  return out;
}

// A table in which one value of `skewed` holds nearly all rows, so a generic
// plan and a custom one differ, and a statement over it.
bool make_skewed_sample(Connection& conn) {
  return conn.execute("CREATE TABLE sample (n integer PRIMARY KEY, label text, skewed integer)") &&
         conn.execute("INSERT INTO sample SELECT n, 'row ' || n, CASE WHEN n % 1000 = 0 THEN n ELSE 1 END "
                      "FROM generate_series(1, 20000) n") &&
         conn.execute("CREATE INDEX sample_skewed_idx ON sample (skewed)") && conn.execute("ANALYZE sample");
}
constexpr const char* kSkewedSelect =
    "SELECT label AS t FROM sample WHERE ($1::integer IS NULL OR skewed = $1) AND n <= $2 ORDER BY n DESC LIMIT 3";

TEST(PreparedStatements, AnswerAsTheUnpreparedFormAndArePreparedOnce) {
  TestDatabase db;
  auto pool = Pool::create(db.url(), PoolOptions{});
  ASSERT_TRUE(pool);
  auto conn = pool->acquire();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(make_skewed_sample(**conn));
  const std::string sql(kSkewedSelect);
  for (int run = 0; run < 12; ++run) {
    const std::optional<std::int32_t> skewed = run % 3 == 0 ? std::nullopt : std::optional<std::int32_t>(run % 2 ? 1 : 5000);
    const Params params{skewed, std::int32_t{19000 - run}};
    auto plain = (*conn)->query(sql, params);
    auto prepared = (*conn)->query_prepared(sql, params);
    ASSERT_TRUE(plain && prepared) << (prepared ? plain.error().message() : prepared.error().message());
    EXPECT_EQ(texts(*prepared), texts(*plain)) << "run " << run;
  }
  auto count = (*conn)->query_one("SELECT count(*)::text AS t FROM pg_prepared_statements");
  ASSERT_TRUE(count);
  EXPECT_EQ(count->get<std::string>("t").value(), "1");
  auto changed = (*conn)->execute_prepared("UPDATE sample SET label = label || '!' WHERE n = $1", {std::int32_t{7}});
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, 1u);
}

TEST(PreparedStatements, SurviveAFailedTransactionAndATableChangedUnderThem) {
  TestDatabase db;
  auto pool = Pool::create(db.url(), PoolOptions{});
  ASSERT_TRUE(pool);
  auto conn = pool->acquire();
  ASSERT_TRUE(conn);
  ASSERT_TRUE((*conn)->execute("CREATE TABLE sample (n integer PRIMARY KEY, label text)"));
  ASSERT_TRUE((*conn)->execute("INSERT INTO sample VALUES (1, 'one')"));
  const std::string select = "SELECT * FROM sample WHERE n = $1";
  ASSERT_TRUE((*conn)->query_prepared(select, {std::int32_t{1}}));
  {
    auto tx = Transaction::begin(**conn);
    ASSERT_TRUE(tx);
    EXPECT_FALSE((**tx).query_prepared("SELECT 1/0 AS t", {}));
    // The statement is refused while the transaction is failed, and works after it.
    EXPECT_FALSE((**tx).query_prepared(select, {std::int32_t{1}}));
  }
  auto again = (*conn)->query_prepared(select, {std::int32_t{1}});
  ASSERT_TRUE(again) << again.error().message();
  ASSERT_TRUE((*conn)->execute("ALTER TABLE sample ADD COLUMN extra text DEFAULT 'added'"));
  auto widened = (*conn)->query_prepared(select, {std::int32_t{1}});
  ASSERT_TRUE(widened) << widened.error().message();
  ASSERT_EQ(widened->size(), 1u);
  EXPECT_EQ((*widened)[0].get<std::string>("extra").value(), "added");
}

TEST(PreparedStatements, TheGenericFormPlansGenericallyFromTheFirstRunAndLeavesTheSessionAsItWas) {
  TestDatabase db;
  auto pool = Pool::create(db.url(), PoolOptions{});
  ASSERT_TRUE(pool);
  auto conn = pool->acquire();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(make_skewed_sample(**conn));
  const std::string generic(kSkewedSelect);
  const std::string custom = "SELECT label AS t FROM sample WHERE skewed = $1 ORDER BY n LIMIT 2";
  const auto plans = [&](const std::string& sql) {
    auto row = (*conn)->query_one(
        "SELECT generic_plans || '/' || custom_plans AS t FROM pg_prepared_statements WHERE statement = $1", {sql});
    return row ? row->get<std::string>("t").value_or("?") : row.error().message();
  };
  const auto setting = [&] {
    auto row = (*conn)->query_one("SELECT current_setting('plan_cache_mode') AS t");
    return row ? row->get<std::string>("t").value_or("?") : row.error().message();
  };
  for (int run = 0; run < 4; ++run) {
    const std::optional<std::int32_t> skewed = run % 2 ? std::optional<std::int32_t>(5000) : std::nullopt;
    const Params params{skewed, std::int32_t{19000 - run}};
    auto plain = (*conn)->query(generic, params);
    auto prepared = (*conn)->query_prepared_generic(generic, params);
    ASSERT_TRUE(plain && prepared) << (prepared ? plain.error().message() : prepared.error().message());
    EXPECT_EQ(texts(*prepared), texts(*plain)) << "run " << run;
    // Another statement run right after still gets PostgreSQL's own choice:
    // custom plans for its first five runs.
    ASSERT_TRUE((*conn)->query_prepared(custom, {std::int32_t{1}}));
  }
  EXPECT_EQ(plans(generic), "4/0");
  EXPECT_EQ(plans(custom), "0/4");
  EXPECT_EQ(setting(), "auto");

  // A failing statement answers its own error and leaves the connection usable.
  auto failed = (*conn)->query_prepared_generic("SELECT (1 / $1::integer)::text AS t", {std::int32_t{0}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().sqlstate(), "22012");
  EXPECT_TRUE((*conn)->healthy());
  auto divided = (*conn)->query_prepared_generic("SELECT (1 / $1::integer)::text AS t", {std::int32_t{1}});
  ASSERT_TRUE(divided) << divided.error().message();
  EXPECT_EQ(texts(*divided), std::vector<std::string>{"1"});

  // Inside a transaction the setting would outlive the statement: it is left alone.
  {
    auto tx = Transaction::begin(**conn);
    ASSERT_TRUE(tx);
    auto inside = (**tx).query_prepared_generic(generic, {std::optional<std::int32_t>(), std::int32_t{5}});
    ASSERT_TRUE(inside) << inside.error().message();
    EXPECT_EQ(texts(*inside), (std::vector<std::string>{"row 5", "row 4", "row 3"}));
    EXPECT_EQ(setting(), "auto");
    ASSERT_TRUE(tx->commit());
  }

  // A table changed under the statement: it is prepared again, still generic.
  ASSERT_TRUE((*conn)->execute("ALTER TABLE sample ADD COLUMN extra text DEFAULT 'added'"));
  const std::string widened_sql = "SELECT *, label AS t FROM sample WHERE n = $1";
  ASSERT_TRUE((*conn)->query_prepared_generic(widened_sql, {std::int32_t{2}}));
  ASSERT_TRUE((*conn)->execute("ALTER TABLE sample ADD COLUMN later text DEFAULT 'later'"));
  auto widened = (*conn)->query_prepared_generic(widened_sql, {std::int32_t{2}});
  ASSERT_TRUE(widened) << widened.error().message();
  ASSERT_EQ(widened->size(), 1u);
  EXPECT_EQ((*widened)[0].get<std::string>("later").value(), "later");
  EXPECT_EQ(plans(widened_sql), "1/0");
  EXPECT_TRUE((*conn)->healthy());
}

TEST(PreparedStatements, AConnectionKeepsABoundedNumberAndDropsTheLeastRecentlyRun) {
  TestDatabase db;
  auto pool = Pool::create(db.url(), PoolOptions{});
  ASSERT_TRUE(pool);
  auto conn = pool->acquire();
  ASSERT_TRUE(conn);
  const auto statement = [](std::size_t k) { return "SELECT ($1::integer + " + std::to_string(k) + ")::text AS t"; };
  const auto run = [&](std::size_t k) {
    auto rows = (*conn)->query_prepared(statement(k), {std::int32_t{1}});
    return rows && texts(*rows) == std::vector<std::string>{std::to_string(k + 1)};
  };
  const auto server_count = [&] {
    auto count = (*conn)->query_one("SELECT count(*)::text AS t FROM pg_prepared_statements");
    return count ? count->get<std::string>("t").value_or("?") : count.error().message();
  };
  constexpr std::size_t limit = Connection::kPreparedStatementLimit;
  for (std::size_t k = 0; k < limit; ++k) ASSERT_TRUE(run(k)) << k;
  EXPECT_EQ(server_count(), std::to_string(limit));
  // Statement 0 is run again, so statement 1 is the one run longest ago.
  ASSERT_TRUE(run(0));
  {
    // Room made inside a transaction that is rolled back stays made.
    auto tx = Transaction::begin(**conn);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(run(limit));
  }
  EXPECT_EQ(server_count(), std::to_string(limit));
  auto kept = (*conn)->query_one("SELECT count(*)::text AS t FROM pg_prepared_statements WHERE statement = $1",
                                 {statement(0)});
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->get<std::string>("t").value(), "1");
  auto dropped = (*conn)->query_one("SELECT count(*)::text AS t FROM pg_prepared_statements WHERE statement = $1",
                                    {statement(1)});
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->get<std::string>("t").value(), "0");
  // A dropped statement is prepared again when it is next run.
  ASSERT_TRUE(run(1));
  EXPECT_EQ(server_count(), std::to_string(limit));
}

}  // namespace
