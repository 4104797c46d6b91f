#pragma once

#include <expected>

#include "ambrisa/library/context.hpp"
#include "ambrisa/library/remote_files.hpp"

namespace ambrisa::library {

// Loads a source, opens its operator and asks for its root. Fails only when
// the source or its provider metadata cannot be loaded.
std::expected<SourceReadiness, LibraryError> probe_source_readiness(const LibraryContext& context,
                                                                    const platform::Uuid& space_id,
                                                                    const platform::Uuid& source_id);

}  // namespace ambrisa::library
