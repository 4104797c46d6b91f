#pragma once

// Indexes the catalog's queries need beyond those of the migrations. They are
// made at catalog open, outside the migration history (whose texts and
// checksums stay as they are), each with CREATE INDEX IF NOT EXISTS under its
// own name; a catalog that has them all is left untouched.

#include "ambrisa/db/error.hpp"
#include "ambrisa/db/pool.hpp"

#include <expected>
#include <span>
#include <string_view>

namespace ambrisa::db {

struct QueryIndex {
  std::string_view name;
  std::string_view table;       // made only where this table exists
  std::string_view definition;  // what follows "ON " in CREATE INDEX
  std::string_view serves;      // the statement it is for
};

// Every such index, in the order they are made.
std::span<const QueryIndex> query_indexes();

// A function an index's expression calls, made before the indexes: an
// IMMUTABLE name for an expression PostgreSQL marks only STABLE (a text cast)
// whose result cannot change for the values the catalog's writers store.
struct QueryFunction {
  std::string_view signature;   // "name(argument types)", as to_regprocedure reads it
  std::string_view definition;  // what follows "CREATE OR REPLACE FUNCTION "
  std::string_view serves;
};

// Every such function.
std::span<const QueryFunction> query_functions();

// Makes the missing functions and indexes, one program at a time (a transaction-level advisory
// lock serialises programs opening the same catalog).
std::expected<void, DbError> ensure_query_indexes(const Pool& pool);

}  // namespace ambrisa::db
