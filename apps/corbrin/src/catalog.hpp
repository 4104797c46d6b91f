#pragma once

// The server's door to the catalog database: opening it at start-up and the
// readiness statement. Everything the server asks of the catalog goes through
// here, so the catalog library's pool and migrations plug in at one place.
#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include "ambrisa/platform/uuid.hpp"

namespace corbrin {

// A catalog failure; its message is the database client's own text.
struct CatalogError {
  std::string message;
};

// The schema version this build of the catalog migrates to.
int catalog_schema_version();

class Catalog {
 public:
  // Connects to the catalog at `url` and checks that it answers.
  static std::expected<std::shared_ptr<Catalog>, CatalogError> open(const std::string& url);

  // Makes sure the Space row exists.
  std::expected<void, CatalogError> ensure_space(const ambrisa::platform::Uuid& space);

  // Runs "SELECT 1" on a connection of its own; gives up after `deadline`.
  std::expected<void, CatalogError> ping(std::chrono::seconds deadline) const;

  const std::string& url() const { return url_; }

 private:
  explicit Catalog(std::string url) : url_(std::move(url)) {}
  std::string url_;
};

}  // namespace corbrin
