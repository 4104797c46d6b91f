// Proves the stack end to end: libpq reaches the harness's PostgreSQL, pgvector
// is installed, and the cosine operator and an HNSW index over a cast work the
// way the catalog's vector indexes are built.
#include "ambrisa/testsupport/test_database.hpp"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <cmath>
#include <memory>
#include <string>

namespace {

using Conn = std::unique_ptr<PGconn, decltype(&PQfinish)>;
using Result = std::unique_ptr<PGresult, decltype(&PQclear)>;

Result exec(PGconn* conn, const std::string& sql) {
  Result result(PQexec(conn, sql.c_str()), &PQclear);
  const auto status = PQresultStatus(result.get());
  EXPECT_TRUE(status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) << sql << ": " << PQresultErrorMessage(result.get());
  return result;
}

TEST(Stack, PgvectorCosineDistanceAndHnswIndexOverCast) {
  ambrisa::testsupport::TestDatabase db;
  Conn conn(PQconnectdb(db.url().c_str()), &PQfinish);
  ASSERT_EQ(PQstatus(conn.get()), CONNECTION_OK) << PQerrorMessage(conn.get());

  exec(conn.get(), "CREATE EXTENSION IF NOT EXISTS vector");
  exec(conn.get(), "CREATE TABLE embeddings (id int PRIMARY KEY, e vector NOT NULL)");
  exec(conn.get(), "INSERT INTO embeddings VALUES (1, '[1,0,0]'), (2, '[1,1,0]')");
  exec(conn.get(),
       "CREATE INDEX embeddings_e_hnsw ON embeddings USING hnsw ((e::vector(3)) vector_cosine_ops) "
       "WITH (m = 16, ef_construction = 64)");

  // Bound parameters, as every catalog statement is written.
  const char* params[] = {"[1,0,0]"};
  Result distance(PQexecParams(conn.get(),
                               "SELECT e <=> $1::vector FROM embeddings WHERE id = 2", 1, nullptr, params,
                               nullptr, nullptr, 0),
                  &PQclear);
  ASSERT_EQ(PQresultStatus(distance.get()), PGRES_TUPLES_OK) << PQresultErrorMessage(distance.get());
  EXPECT_NEAR(std::stod(PQgetvalue(distance.get(), 0, 0)), 1.0 - 1.0 / std::sqrt(2.0), 1e-6);

  // The planner must be able to answer a nearest-neighbour query through the index.
  exec(conn.get(), "SET enable_seqscan = off");
  Result plan = exec(conn.get(),
                     "EXPLAIN SELECT id FROM embeddings ORDER BY e::vector(3) <=> '[1,0,0]'::vector(3) LIMIT 1");
  std::string text;
  for (int row = 0; row < PQntuples(plan.get()); ++row) text += PQgetvalue(plan.get(), row, 0);
  EXPECT_NE(text.find("embeddings_e_hnsw"), std::string::npos) << text;

  Result nearest = exec(conn.get(), "SELECT id FROM embeddings ORDER BY e::vector(3) <=> '[1,0.1,0]'::vector(3) LIMIT 1");
  EXPECT_STREQ(PQgetvalue(nearest.get(), 0, 0), "1");
}

}  // namespace
