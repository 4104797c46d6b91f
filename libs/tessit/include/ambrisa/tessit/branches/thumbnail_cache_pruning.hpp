#pragma once

#include "ambrisa/library/context.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace ambrisa::tessit {

// AMBRISA_THUMBNAIL_CACHE_LIMIT_BYTES when it is an unsigned number of at
// least 128 MiB; none (no pruning) otherwise. Read at each use.
std::optional<std::uint64_t> thumbnail_cache_limit_bytes();

// Removes the least recently written thumbnail files below the cache's
// "thumbnails" folder until their total fits `budget` (and every file older
// than `max_age`), then deletes the catalog rows that named them. Temporary
// files and files outside the cache layout are never touched.
std::expected<void, std::string> prune_thumbnail_cache(const library::LibraryContext& library, std::uint64_t budget,
                                                       std::chrono::seconds max_age = std::chrono::seconds::max());

}  // namespace ambrisa::tessit
