#pragma once

// The desktop's entries in its credential store (`credentials.json` in the
// data root, kept sealed by the library's credential store): the token of each
// remote back-end profile and the API token of the server child.

#include <expected>
#include <string>
#include <string_view>

#include "ambrisa/library/credential_store.hpp"

namespace ambrisa::desktop {

inline constexpr const char* kServerApiTokenKey = "desktop/server-api-token";

// "backend/" followed by the profile's identifier.
std::string backend_credential_key(std::string_view profile_id);

// Stores a token under a key; the error is the store's message, which never holds the token.
std::expected<void, std::string> store_token(library::CredentialStore& store, std::string_view key,
                                             const std::string& token);
// The token stored under a key ("provider credentials are unavailable" when none is).
std::expected<std::string, std::string> read_token(const library::CredentialStore& store, std::string_view key);

}  // namespace ambrisa::desktop
