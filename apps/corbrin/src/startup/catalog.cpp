#include "startup/catalog.hpp"

#include "ambrisa/db/migrations.hpp"
#include "ambrisa/db/open.hpp"
#include "ambrisa/db/spaces.hpp"

namespace corbrin {

int catalog_schema_version() { return static_cast<int>(ambrisa::db::embedded_schema_version()); }

std::expected<std::shared_ptr<Catalog>, CatalogError> Catalog::open(const std::string& url) {
  auto pool = ambrisa::db::open_database(url);
  if (!pool) return std::unexpected(CatalogError{pool.error().message()});
  return std::shared_ptr<Catalog>(new Catalog(std::move(*pool)));
}

std::expected<void, CatalogError> Catalog::ensure_space(const ambrisa::platform::Uuid& space) const {
  auto ensured = ambrisa::db::ensure_space(pool_, space);
  if (!ensured) return std::unexpected(CatalogError{ensured.error().message()});
  return {};
}

std::expected<void, CatalogError> Catalog::ping() const {
  auto connection = pool_.acquire();
  if (!connection) return std::unexpected(CatalogError{connection.error().message()});
  auto result = (*connection)->query("SELECT 1");
  if (!result) return std::unexpected(CatalogError{result.error().message()});
  return {};
}

}  // namespace corbrin
