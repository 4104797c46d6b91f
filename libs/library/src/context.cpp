/*
 * Holds the cache root, the credential source and an optional catalog pool in one shared block.
 * Readers of the root and the credentials take its mutex shared, and the setters take it
 * exclusively. Those getters return copies, which stay valid after the lock is released.
 */
#include "ambrisa/library/context.hpp"

#include <mutex>

namespace ambrisa::library {

LibraryContext::LibraryContext(std::filesystem::path cache_root, std::shared_ptr<const CredentialSource> credentials)
    : shared_(std::make_shared<Shared>()) {
  shared_->cache_root = std::move(cache_root);
  shared_->credentials = std::move(credentials);
}

LibraryContext::LibraryContext(db::Pool catalog, std::filesystem::path cache_root,
                               std::shared_ptr<const CredentialSource> credentials)
    : LibraryContext(std::move(cache_root), std::move(credentials)) {
  shared_->catalog = std::move(catalog);
}

// Null when no pool was given. No lock is taken, and the pointer leads into the shared block, so
// it must not outlive that block.
const db::Pool* LibraryContext::catalog() const { return shared_->catalog ? &*shared_->catalog : nullptr; }

std::expected<std::filesystem::path, LibraryError> LibraryContext::thumbnail_cache_root() const {
  std::shared_lock lock(shared_->mutex);
  return shared_->cache_root;
}

void LibraryContext::set_cache_root(std::filesystem::path root) {
  std::unique_lock lock(shared_->mutex);
  shared_->cache_root = std::move(root);
}

std::shared_ptr<const CredentialSource> LibraryContext::credentials() const {
  std::shared_lock lock(shared_->mutex);
  return shared_->credentials;
}

void LibraryContext::attach_credentials(std::shared_ptr<const CredentialSource> credentials) {
  std::unique_lock lock(shared_->mutex);
  shared_->credentials = std::move(credentials);
}

}  // namespace ambrisa::library
