// Bound parameters and typed row reading against a real server.
#include "ambrisa/db/db.hpp"
#include "ambrisa/testsupport/test_database.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace ambrisa::db;
using ambrisa::testsupport::TestDatabase;

class Rows : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_.emplace(*Pool::create(db_.url()));
    conn_.emplace(std::move(*pool_->acquire()));
  }
  Connection& conn() { return **conn_; }
  TestDatabase db_;
  std::optional<Pool> pool_;
  std::optional<PooledConnection> conn_;
};

TEST_F(Rows, ValuesRoundTripWithTheirTypes) {
  const Uuid id = Uuid::random_v4();
  const Timestamp at{std::chrono::microseconds(1'700'000'000'123'456LL)};
  const Timestamp before_2000{std::chrono::microseconds(-86'400'000'000LL)};
  auto row = conn().query_one(
      "SELECT $1::bool AS b, $2::smallint AS s, $3::int AS i, $4::bigint AS l, $5::float8 AS d, $6::text AS t, "
      "$7::uuid AS u, $8::timestamptz AS ts, $9::bytea AS by, $10::jsonb AS j, $11::timestamptz AS old, "
      "$12::text AS none, 1.5::real AS f",
      {true, std::int16_t{-7}, std::int32_t{42}, std::int64_t{-9'000'000'000}, 0.1, "tëxt 'quoted'", id, at,
       Bytes{0, 1, 255}, Json{R"({"a": [1, 2]})"}, before_2000, std::optional<std::string>()});
  ASSERT_TRUE(row) << row.error().message();
  EXPECT_EQ(*row->get<bool>("b"), true);
  EXPECT_EQ(*row->get<std::int16_t>("s"), -7);
  EXPECT_EQ(*row->get<std::int32_t>("i"), 42);
  EXPECT_EQ(*row->get<std::int64_t>("l"), -9'000'000'000);
  EXPECT_EQ(*row->get<double>("d"), 0.1);
  EXPECT_EQ(*row->get<float>("f"), 1.5f);
  EXPECT_EQ(*row->get<std::string>("t"), "tëxt 'quoted'");
  EXPECT_EQ(*row->get<Uuid>("u"), id);
  EXPECT_EQ(*row->get<Timestamp>("ts"), at);
  EXPECT_EQ(*row->get<Timestamp>("old"), before_2000);
  EXPECT_EQ(*row->get<Bytes>("by"), (Bytes{0, 1, 255}));
  EXPECT_EQ(row->get<Json>("j")->text, R"({"a": [1, 2]})");
  EXPECT_EQ(*row->get<std::optional<std::string>>("none"), std::nullopt);
  EXPECT_EQ(*row->get<std::optional<std::int32_t>>("i"), 42);
}

TEST_F(Rows, TextParametersTakeTheTypeTheirPlaceNeeds) {
  ASSERT_TRUE(conn().execute_script("CREATE TABLE t (id uuid PRIMARY KEY, n int NOT NULL, tag text)"));
  const Uuid id = Uuid::random_v4();
  // A uuid given as text, an int given as int64, a NULL text.
  ASSERT_TRUE(conn().execute("INSERT INTO t VALUES ($1, $2, $3)", {id.to_string(), std::int64_t{5}, std::nullopt}));
  auto changed = conn().execute("UPDATE t SET tag = $2 WHERE id = $1", {id, "x'); DROP TABLE t; --"});
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, 1u);
  EXPECT_EQ(*conn().query_one("SELECT tag FROM t")->get<std::string>("tag"), "x'); DROP TABLE t; --");
  double values[] = {NAN, INFINITY, -INFINITY, 1e308, 5e-324};
  for (double v : values) {
    auto back = conn().query_one("SELECT $1::float8 AS v", {v});
    ASSERT_TRUE(back);
    if (std::isnan(v)) EXPECT_TRUE(std::isnan(*back->get<double>("v")));
    else EXPECT_EQ(*back->get<double>("v"), v);
  }
}

TEST_F(Rows, ReadingFailuresNameTheColumn) {
  auto row = conn().query_one("SELECT 1::int AS i, NULL::text AS n");
  ASSERT_TRUE(row);
  struct Case {
    std::expected<std::int64_t, DbError> result;
    std::string message;
  };
  const std::vector<Case> cases = {
      {row->get<std::int64_t>("missing"), "no column found for name: missing"},
      {row->get<std::int64_t>("I"), "no column found for name: I"},
      {row->get<std::int64_t>("i"), "error occurred while decoding column i: mismatched types; expected SQL type INT8, found INT4"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.result);
    EXPECT_EQ(c.result.error().message(), c.message);
  }
  auto null = row->get<std::string>("n");
  ASSERT_FALSE(null);
  EXPECT_TRUE(null.error().message().starts_with("error occurred while decoding column n: ")) << null.error().message();

  auto none = conn().query_one("SELECT 1 AS x WHERE false");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no rows returned by a query that expected to return at least one row");
  auto optional = conn().query_optional("SELECT 1 AS x WHERE false");
  ASSERT_TRUE(optional);
  EXPECT_FALSE(optional->has_value());

  auto server = conn().query("SELECT 1/0");
  ASSERT_FALSE(server);
  EXPECT_EQ(server.error().message(), "error returned from database: division by zero");
  EXPECT_EQ(server.error().sqlstate(), "22012");
}

TEST_F(Rows, TheFirstFailingRowEndsTheRead) {
  auto result = conn().query("SELECT v FROM (VALUES (1::bigint), (NULL), (3)) AS t(v)");
  ASSERT_TRUE(result);
  auto read = [](const Row& row) -> std::expected<std::int64_t, DbError> {
    RowReader r(row);
    const auto v = r.get<std::int64_t>("v");
    if (!r.ok()) return std::unexpected(r.error());
    return v;
  };
  auto all = read_rows<std::int64_t>(*result, read);
  ASSERT_FALSE(all);
  EXPECT_TRUE(all.error().message().starts_with("error occurred while decoding column v")) << all.error().message();
  auto fine = conn().query("SELECT v FROM (VALUES (1::bigint), (2)) AS t(v)");
  EXPECT_EQ(*read_rows<std::int64_t>(*fine, read), (std::vector<std::int64_t>{1, 2}));
}

TEST_F(Rows, ScriptsRunSeveralStatementsAndStopAtTheFirstFailure) {
  ASSERT_TRUE(conn().execute_script("CREATE TABLE s (v int); INSERT INTO s VALUES (1); INSERT INTO s VALUES (2);"));
  auto failed = conn().execute_script("INSERT INTO s VALUES (3); SELECT * FROM nowhere; INSERT INTO s VALUES (4);");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "error returned from database: relation \"nowhere\" does not exist");
  // Outside a transaction the statements before the failure stay (one implicit transaction: none stay).
  EXPECT_EQ(*conn().query_one("SELECT count(*) AS n FROM s")->get<std::int64_t>("n"), 2);
}

}  // namespace
