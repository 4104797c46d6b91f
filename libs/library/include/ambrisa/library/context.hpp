#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>

#include "ambrisa/db/pool.hpp"
#include "ambrisa/library/credentials.hpp"
#include "ambrisa/library/errors.hpp"

namespace ambrisa::library {

// The shared handle every library operation receives: the catalog pool, the
// cache root (behind a read-write lock) and the credential source. Copies share them.
class LibraryContext {
 public:
  explicit LibraryContext(std::filesystem::path cache_root,
                          std::shared_ptr<const CredentialSource> credentials = std::make_shared<EmptyCredentialSource>());
  LibraryContext(db::Pool catalog, std::filesystem::path cache_root,
                 std::shared_ptr<const CredentialSource> credentials = std::make_shared<EmptyCredentialSource>());

  // The catalog pool; none for a context made without one.
  const db::Pool* catalog() const;

  // A copy of the cache root, taken under the read lock.
  std::expected<std::filesystem::path, LibraryError> thumbnail_cache_root() const;
  void set_cache_root(std::filesystem::path root);

  std::shared_ptr<const CredentialSource> credentials() const;
  void attach_credentials(std::shared_ptr<const CredentialSource> credentials);

 private:
  struct Shared {
    mutable std::shared_mutex mutex;
    std::filesystem::path cache_root;
    std::shared_ptr<const CredentialSource> credentials;
    std::optional<db::Pool> catalog;
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace ambrisa::library
