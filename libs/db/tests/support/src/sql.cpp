/*
 * Lets tests run SQL through a pool and turns errors into gtest failures; a fatal one in run_sql
 * returns to the caller, which carries on.
 */
#include "ambrisa/testsupport/sql.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace ambrisa::testsupport {

void run_sql(const ambrisa::db::Pool& pool, const std::string& text, const ambrisa::db::Params& params) {
  auto conn = pool.acquire();
  ASSERT_TRUE(conn) << conn.error().message();
  auto done = (*conn)->query(text, params);
  ASSERT_TRUE(done) << text << ": " << done.error().message();
}

std::string sql_text(const ambrisa::db::Pool& pool, const std::string& expression, const ambrisa::db::Params& params) {
  auto conn = pool.acquire();
  if (!conn) {
    ADD_FAILURE() << conn.error().message();
    return "NULL";
  }
  // The parentheses let a whole subquery such as "SELECT count(*) FROM t" serve as the expression.
  auto row = (*conn)->query_one("SELECT (" + expression + ")::text AS v", params);
  if (!row) {
    ADD_FAILURE() << expression << ": " << row.error().message();
    return "NULL";
  }
  auto value = row->get<std::optional<std::string>>("v");
  return value && *value ? **value : "NULL";
}

}  // namespace ambrisa::testsupport
