#pragma once

// The readable original of an asset of the server's space: its present source
// files, tried in order; an asset of another space, trashed, or without a
// present file is none. Blocking: run it on the blocking pool.
#include <expected>
#include <optional>

#include "ambrisa/library/context.hpp"
#include "ambrisa/library/original.hpp"
#include "ambrisa/platform/uuid.hpp"

namespace ambrisa::commands {

std::expected<std::optional<ambrisa::library::ResolvedOriginal>, ambrisa::library::LibraryError> resolve_space_original(
    const ambrisa::library::LibraryContext& context, const ambrisa::platform::Uuid& space,
    const ambrisa::platform::Uuid& asset_id);

}  // namespace ambrisa::commands
