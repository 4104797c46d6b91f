#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "ambrisa/library/credentials.hpp"
#include "ambrisa/library/errors.hpp"

namespace ambrisa::library {

// The header every protected credentials file begins with (29 bytes, the last one zero).
inline constexpr std::string_view kCredentialsHeader{"ambrisa.credentials.dpapi.v1\0", 29};

// The per-user key folder: $AMBRISA_CREDENTIALS_KEY_DIR, else
// $XDG_DATA_HOME/ambrisa/credential-key, else ~/.local/share/ambrisa/credential-key.
std::filesystem::path default_credentials_key_dir();

// The credentials file: secrets keyed by opaque references. The payload after
// the header is sealed with AES-256-GCM under a random key kept in a 0600 file
// of a 0700 folder of the user (the header is the associated data). Copies of
// a store share one lock, so operations of one program never overlap.
class CredentialStore final : public CredentialSource {
 public:
  explicit CredentialStore(std::filesystem::path file, std::filesystem::path key_dir = default_credentials_key_dir());

  std::expected<StoredCredential, ProviderError> read_stored_credential(ProviderKind kind,
                                                                        std::string_view reference) const override;
  std::expected<void, ProviderError> put_credential(std::string_view reference, const StoredCredential& credential);
  std::expected<bool, ProviderError> remove_credential(std::string_view reference);
  // Converts a plain JSON file into the protected form; false when there was nothing to convert.
  std::expected<bool, ProviderError> migrate_credentials_file();

  const std::filesystem::path& path() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace ambrisa::library
