/*
 * Wraps the database library for the server: open yields a shared Catalog that owns the pool, and
 * the other methods run on that pool. Library errors are reduced to their message in a
 * CatalogError.
 */
#include "startup/catalog.hpp"

#include "ambrisa/db/catalog/readiness.hpp"
#include "ambrisa/db/migrations.hpp"
#include "ambrisa/db/open.hpp"
#include "ambrisa/db/spaces.hpp"

namespace corbrin {

int catalog_schema_version() { return static_cast<int>(ambrisa::db::embedded_schema_version()); }

std::expected<std::shared_ptr<Catalog>, CatalogError> Catalog::open(const std::string& url) {
  auto pool = ambrisa::db::open_database(url);
  if (!pool) return std::unexpected(CatalogError{pool.error().message()});
  // The constructor is private, so std::make_shared could not call it; plain new inside a member
  // can.
  return std::shared_ptr<Catalog>(new Catalog(std::move(*pool)));
}

std::expected<void, CatalogError> Catalog::ensure_space(const ambrisa::platform::Uuid& space) const {
  auto ensured = ambrisa::db::ensure_space(pool_, space);
  if (!ensured) return std::unexpected(CatalogError{ensured.error().message()});
  return {};
}

std::expected<void, CatalogError> Catalog::ping() const {
  auto ready = ambrisa::db::catalog::check_catalog_ready(pool_);
  if (!ready) return std::unexpected(CatalogError{ready.error().message()});
  return {};
}

}  // namespace corbrin
