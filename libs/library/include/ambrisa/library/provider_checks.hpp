#pragma once

// The checks a source's provider passes before it is stored, and again when
// it is read back: the kind matches the configuration's tag, every member
// keeps its rule, and the credential reference is an opaque name.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "ambrisa/db/error.hpp"
#include "ambrisa/library/provider_config.hpp"

namespace ambrisa::library {

// The first rule broken, as the catalog error the commands show.
std::expected<void, db::DbError> validate_provider_config(ProviderKind kind, const ProviderConfig& config,
                                                          const std::optional<std::string>& credential_ref);

// The configuration as IPC text: "type" first, then the kind's members in
// order, absent ones left out.
std::string provider_config_text(const ProviderConfig& config);

}  // namespace ambrisa::library
