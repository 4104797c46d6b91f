#pragma once

// Statements a cluster's owner runs through psql before any catalog
// connection exists: whether a database exists, the vector extension, the
// health check, and the catalog's migration version.
#include <string>
#include <string_view>

namespace ambrisa::db::catalog {

// Answers "1" when a database of this name exists in the cluster.
std::string database_exists_statement(std::string_view database);

inline constexpr std::string_view kCreateVectorExtensionSql = "CREATE EXTENSION IF NOT EXISTS vector;";

// Answers "1" on a working database.
inline constexpr std::string_view kHealthCheckSql = "SELECT 1";

// Answers the highest applied migration of a catalog database, 0 when none.
inline constexpr std::string_view kCatalogMigrationVersionSql =
    "SELECT COALESCE(max(version), 0)::bigint FROM _sqlx_migrations";

}  // namespace ambrisa::db::catalog
