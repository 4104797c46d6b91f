// The indexes the catalog open makes beyond the migrations: present and
// valid after every open, made again where missing, made once when several
// programs open the catalog together, and never in the migration history.
#include "ambrisa/db/db.hpp"
#include "ambrisa/db/query_indexes.hpp"
#include "ambrisa/testsupport/migrated_database.hpp"

#include <gtest/gtest.h>

#include <future>
#include <set>

namespace {

using namespace ambrisa::db;

std::int64_t scalar(const Pool& pool, const std::string& sql, const Params& params = {}) {
  auto conn = pool.acquire();
  auto row = (*conn)->query_one(sql, params);
  if (!row) throw std::runtime_error(sql + ": " + row.error().message());
  return *row->get<std::int64_t>("n");
}

// The valid index of that name on that table, its oid; 0 when there is none.
std::int64_t valid_index(const Pool& pool, const QueryIndex& index) {
  return scalar(pool,
                "SELECT COALESCE((SELECT i.oid::bigint FROM pg_index x JOIN pg_class i ON i.oid = x.indexrelid "
                "JOIN pg_class t ON t.oid = x.indrelid WHERE i.relname = $1 AND t.relname = $2 AND x.indisvalid), 0) AS n",
                {std::string(index.name), std::string(index.table)});
}

TEST(QueryIndexes, EveryOpenLeavesThemInPlaceAndMakesMissingOnesAgain) {
  ambrisa::testsupport::MigratedDatabase db;
  ASSERT_FALSE(query_indexes().empty());
  std::set<std::string_view> names;
  for (const QueryIndex& index : query_indexes()) {
    EXPECT_TRUE(names.insert(index.name).second) << index.name;
    EXPECT_NE(valid_index(db.pool(), index), 0) << index.name;
  }
  const auto history = scalar(db.pool(), "SELECT count(*) AS n FROM _sqlx_migrations");

  // An open of a catalog that has them all changes nothing.
  std::vector<std::int64_t> before;
  for (const QueryIndex& index : query_indexes()) before.push_back(valid_index(db.pool(), index));
  {
    auto again = open_database(db.url());
    ASSERT_TRUE(again) << again.error().message();
  }
  for (std::size_t i = 0; i < query_indexes().size(); ++i) EXPECT_EQ(valid_index(db.pool(), query_indexes()[i]), before[i]);

  // Dropped (a catalog from before they existed), several programs opening at
  // once make each of them once.
  {
    auto conn = db.pool().acquire();
    for (const QueryIndex& index : query_indexes()) {
      ASSERT_TRUE((*conn)->execute_script("DROP INDEX " + std::string(index.name)));
    }
    for (const QueryFunction& function : query_functions()) {
      ASSERT_TRUE((*conn)->execute_script("DROP FUNCTION " + std::string(function.signature)));
    }
  }
  std::vector<std::future<std::expected<Pool, DbError>>> opens;
  for (int i = 0; i < 4; ++i) opens.push_back(std::async(std::launch::async, [&] { return open_database(db.url()); }));
  for (auto& open : opens) {
    auto pool = open.get();
    ASSERT_TRUE(pool) << pool.error().message();
  }
  for (const QueryIndex& index : query_indexes()) {
    EXPECT_NE(valid_index(db.pool(), index), 0) << index.name;
    EXPECT_EQ(scalar(db.pool(), "SELECT count(*) AS n FROM pg_class WHERE relname = $1", {std::string(index.name)}), 1);
  }
  EXPECT_EQ(scalar(db.pool(), "SELECT count(*) AS n FROM _sqlx_migrations"), history);
  // The functions the indexes call are back, immutable.
  for (const QueryFunction& function : query_functions()) {
    EXPECT_EQ(scalar(db.pool(),
                     "SELECT count(*) AS n FROM pg_proc WHERE oid = to_regprocedure($1) AND provolatile = 'i'",
                     {std::string(function.signature)}),
              1)
        << function.signature;
  }
}

}  // namespace
