#include "ambrisa/db/open.hpp"

#include "ambrisa/db/query_indexes.hpp"
#include "startup.hpp"

namespace ambrisa::db {

std::expected<Pool, DbError> open_database(std::string_view url) { return open_database(url, OpenOptions{}); }

std::expected<Pool, DbError> open_database(std::string_view url, const OpenOptions& options) {
  // 1. The URL must parse; 2. the pool must reach the server (retrying while it starts).
  auto pool = Pool::create(std::string(url), options.pool);
  if (!pool) return std::unexpected(pool.error());
  {
    auto first = pool->acquire();
    if (!first) return std::unexpected(first.error());
  }
  // 3. Repair legacy committed uploads that migration 33 would reject.
  if (auto repaired = detail::repair_legacy_committed_uploads(*pool); !repaired) return std::unexpected(repaired.error());
  // 4. The migrations.
  const MigrationSet& set = options.migrations ? *options.migrations : embedded_migrations();
  if (auto migrated = run_migrations(*pool, set); !migrated) return std::unexpected(migrated.error());
  // 4b. The indexes the queries need beyond the migrations'.
  if (auto indexed = ensure_query_indexes(*pool); !indexed) return std::unexpected(indexed.error());
  // 5. Every space gets its system library.
  if (auto ensured = detail::ensure_system_libraries(*pool); !ensured) return std::unexpected(ensured.error());
  // 6. One batch of stale pending depth derivations is settled.
  if (auto swept = detail::sweep_stale_depth_derivations(*pool); !swept) return std::unexpected(swept.error());
  return pool;
}

}  // namespace ambrisa::db
