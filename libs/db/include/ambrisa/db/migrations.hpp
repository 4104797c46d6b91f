#pragma once

// The catalog's schema migrations: an ordered, forward-only set carried inside
// the program (libs/db/migrations/NNNN_<description>.sql, embedded byte for
// byte at build time), recorded in the history table `_sqlx_migrations`.

#include "ambrisa/db/error.hpp"
#include "ambrisa/db/pool.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace ambrisa::db {

struct Migration {
  std::int64_t version = 0;
  std::string description;  // as recorded in the history ("library jobs")
  std::string sql;          // the text, sent as one simple query
  std::array<std::uint8_t, 48> checksum{};  // SHA-384 of the text's bytes

  // A migration with its checksum computed from the text.
  static Migration make(std::int64_t version, std::string description, std::string sql);
};

// Migrations in ascending version order.
using MigrationSet = std::vector<Migration>;

// The set embedded in this program.
const MigrationSet& embedded_migrations();
// The highest version of the embedded set (0 when empty): the catalog schema
// version these programs write.
std::int64_t embedded_schema_version();

// The migration lock key of a database: CRC-32 of its name times 1026731422.
std::int64_t migration_lock_key(std::string_view database_name);

// Applies the migrations of `set` that the history lacks, in version order, on
// one connection of the pool under the migration lock. Refuses a partly applied
// history row, a recorded version the set does not hold and a recorded
// checksum that differs. On failure the connection (and with it the lock) is
// closed, not returned to the pool. To stop at a version, pass the prefix of
// the set up to it.
std::expected<void, DbError> run_migrations(const Pool& pool, const MigrationSet& set);

}  // namespace ambrisa::db
