/*
 * Defines the set of secrets kept for a storage provider and how it is looked up: a caller asks a
 * CredentialSource by provider kind and reference and gets either a StoredCredential or a
 * ProviderError. The empty source is what a LibraryContext uses when it is given no other.
 */
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "ambrisa/library/errors.hpp"

namespace ambrisa::library {

// The secrets stored under one credential reference.
struct StoredCredential {
  // Each member is optional, so a secret that is absent can be told from an empty one.
  std::optional<std::string> access_key_id;
  std::optional<std::string> secret_access_key;
  std::optional<std::string> session_token;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::string> token;
  std::optional<std::string> key;
  std::optional<std::string> access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::string> client_id;
  std::optional<std::string> client_secret;
};

// The read-only interface through which contexts ask for stored secrets.
class CredentialSource {
 public:
  // Lets a source be destroyed through a pointer to this base.
  virtual ~CredentialSource() = default;
  virtual std::expected<StoredCredential, ProviderError> read_stored_credential(ProviderKind kind,
                                                                                std::string_view reference) const = 0;
};

// Holds nothing: every read fails with CredentialUnavailable.
class EmptyCredentialSource final : public CredentialSource {
 public:
  std::expected<StoredCredential, ProviderError> read_stored_credential(ProviderKind,
                                                                        std::string_view) const override {
    return std::unexpected(ProviderError::credential_unavailable());
  }
};

}  // namespace ambrisa::library
