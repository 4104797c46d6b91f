#pragma once

// The server's door to the catalog database: opening (pool, migrations,
// repairs) at start-up, the Space, and the readiness statement.
#include <expected>
#include <memory>
#include <string>

#include "ambrisa/db/pool.hpp"
#include "ambrisa/platform/uuid.hpp"

namespace corbrin {

// A catalog failure; its message is the catalog library's own text.
struct CatalogError {
  std::string message;
};

// The schema version this build of the catalog migrates to.
int catalog_schema_version();

class Catalog {
 public:
  // Connects the catalog pool at `url` and brings the schema up to date.
  static std::expected<std::shared_ptr<Catalog>, CatalogError> open(const std::string& url);

  // Makes sure the Space and its system library exist.
  std::expected<void, CatalogError> ensure_space(const ambrisa::platform::Uuid& space) const;

  // Checks that a pooled connection answers a trivial statement.
  std::expected<void, CatalogError> ping() const;

  const ambrisa::db::Pool& pool() const { return pool_; }

 private:
  explicit Catalog(ambrisa::db::Pool pool) : pool_(std::move(pool)) {}
  ambrisa::db::Pool pool_;
};

}  // namespace corbrin
