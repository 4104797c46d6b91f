// DbError's messages: a sample of each payload kind, the wrapped causes and
// the client's message forms.
#include "ambrisa/db/error.hpp"

#include <gtest/gtest.h>

namespace {

using namespace ambrisa::db;

TEST(DbError, MessagesByVariant) {
  struct Case {
    DbError error;
    std::string message;
  };
  const std::vector<Case> cases = {
      {DbError(DbErrorCode::InvalidJobProgress), "invalid job progress"},
      {DbError(DbErrorCode::JobHasNoLease), "job completion requires an active lease owner"},
      {DbError(DbErrorCode::BatchOperationNotUndoable), "batch operation is missing, already undone, or belongs to another library"},
      {DbError(DbErrorCode::InvalidMediaKind, "gif"), "database returned an invalid media kind: gif"},
      {DbError(DbErrorCode::InvalidJobState, "\"odd\""), "database returned an invalid job state: \"odd\""},
      {DbError(DbErrorCode::InvalidPickState, "maybe"), "pick state must be unflagged, picked, or rejected: maybe"},
      {DbError(DbErrorCode::InvalidProviderKind, "ftp"), "source provider kind is not recognized"},
      {DbError(DbErrorCode::EditRevisionConflict, 7, -2), "edit document revision is stale: expected 7, got -2"},
      {DbError(DbErrorCode::PersonAuthorityRevisionConflict, 12, 11),
       "Person authority revision conflict: current 12, received 11"},
      {DbError(RecordValidationError::InvalidBlobHash), "blob hash must be a 64-character hexadecimal SHA-256 digest"},
      {DbError(JsonError{"missing field `kind`", 3, 14}), "missing field `kind` at line 3 column 14"},
      {DbError(JsonError{"EOF while parsing", 0, 0}), "EOF while parsing"},
      {DbError(ClientError::database("duplicate key value violates unique constraint \"x\"", "23505", "x")),
       "error returned from database: duplicate key value violates unique constraint \"x\""},
      {DbError(ClientError::of(ClientError::Kind::PoolTimedOut)), "pool timed out while waiting for an open connection"},
      {DbError(ClientError::of(ClientError::Kind::ColumnDecode, "rating", "mismatched types")),
       "error occurred while decoding column rating: mismatched types"},
      {DbError(ClientError::of(ClientError::Kind::ColumnIndexOutOfBounds, "2", "5")),
       "column index out of bounds: the len is 2, but the index is 5"},
      {DbError(MigrateError{MigrateError::Kind::Execute, 4, ClientError::database("boom", "XX000")}),
       "while executing migration 4: error returned from database: boom"},
      {DbError(MigrateError{MigrateError::Kind::ExecuteMigrations, 0, ClientError::io("broken pipe")}),
       "while executing migrations: error communicating with database: broken pipe"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.message(), c.message);
}

TEST(DbError, VariantsKeepTheirOrderAndWrappedCausesTheirCode) {
  EXPECT_EQ(static_cast<int>(DbErrorCode::Database), 0);
  EXPECT_EQ(static_cast<int>(DbErrorCode::InvalidJobKind), 4);
  EXPECT_EQ(static_cast<int>(DbErrorCode::Json), 184);
  EXPECT_EQ(DbError(ClientError::io("x")).code(), DbErrorCode::Database);
  EXPECT_EQ(DbError(JsonError{"x", 0, 0}).code(), DbErrorCode::Json);
  EXPECT_EQ(DbError(ClientError::database("m", "23505")).sqlstate(), "23505");
}

}  // namespace
