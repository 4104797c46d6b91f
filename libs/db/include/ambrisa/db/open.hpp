#pragma once

// open_database: the one way into the catalog. Given the database URL it
// creates the catalog pool, proves the server answers (retrying while it is
// starting), applies the missing migrations, runs the start-up repairs and
// sweeps, and returns the pool. Nothing else of the catalog may be used before
// it returns. It reads no environment variable or file.

#include "ambrisa/db/error.hpp"
#include "ambrisa/db/migrations.hpp"
#include "ambrisa/db/pool.hpp"

#include <expected>
#include <string_view>

namespace ambrisa::db {

struct OpenOptions {
  PoolOptions pool;
  // The migration set to apply; null means the embedded set.
  const MigrationSet* migrations = nullptr;
};

std::expected<Pool, DbError> open_database(std::string_view url);
std::expected<Pool, DbError> open_database(std::string_view url, const OpenOptions& options);

}  // namespace ambrisa::db
