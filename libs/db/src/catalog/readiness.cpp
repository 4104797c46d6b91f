/*
 * Fails when no pooled connection can be had or a trivial query on it errors; it reads no table.
 */
#include "ambrisa/db/catalog/readiness.hpp"

namespace ambrisa::db::catalog {

std::expected<void, DbError> check_catalog_ready(const Pool& pool) {
  auto connection = pool.acquire();
  if (!connection) return std::unexpected(connection.error());
  auto result = (*connection)->query("SELECT 1");
  if (!result) return std::unexpected(result.error());
  return {};
}

}  // namespace ambrisa::db::catalog
