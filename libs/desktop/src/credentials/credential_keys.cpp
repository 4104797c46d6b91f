/*
 * Saves and reads one token per key in a credential store, reducing the store's errors to plain
 * message text. Backend keys carry a prefix, so profile p1 is kept under backend/p1.
 */
#include "ambrisa/desktop/credential_keys.hpp"

namespace ambrisa::desktop {

std::string backend_credential_key(std::string_view profile_id) { return "backend/" + std::string(profile_id); }

std::expected<void, std::string> store_token(library::CredentialStore& store, std::string_view key,
                                             const std::string& token) {
  library::StoredCredential credential;
  credential.token = token;
  if (auto stored = store.put_credential(key, credential); !stored) return std::unexpected(stored.error().message());
  return {};
}

std::expected<std::string, std::string> read_token(const library::CredentialStore& store, std::string_view key) {
  auto stored = store.read_stored_credential(library::ProviderKind::Filesystem, key);
  if (!stored) return std::unexpected(stored.error().message());
  // A stored record may lack a token; that is reported as an unavailable credential, not as an
  // empty string.
  if (!stored->token) return std::unexpected(library::ProviderError::credential_unavailable().message());
  return *stored->token;
}

}  // namespace ambrisa::desktop
