#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "ambrisa/library/context.hpp"
#include "ambrisa/library/errors.hpp"
#include "ambrisa/platform/uuid.hpp"

namespace ambrisa::library {

enum class ThumbnailTier { Tiny, Grid, Preview };

std::string_view thumbnail_tier_text(ThumbnailTier tier);
// Exactly "tiny", "grid" or "preview".
std::expected<ThumbnailTier, LibraryError> parse_thumbnail_tier(std::string_view text);

// <cache root>/thumbnails/v3/<first two of hash>/<hash>/<tier>.webp
std::filesystem::path thumbnail_cache_path(const std::filesystem::path& cache_root, std::string_view blob_hash,
                                           ThumbnailTier tier);

// Enqueues (or bumps) the thumbnail job that stands for a request; succeeds
// without a job when the asset or a reachable, unchanged original is missing.
std::expected<void, LibraryError> request_thumbnail(const LibraryContext& context, const platform::Uuid& asset_id,
                                                    std::string_view tier, bool interactive,
                                                    bool analysis_escalation);

// Forgets the stored thumbnail of the tier, then requests it again.
std::expected<void, LibraryError> regenerate_thumbnail(const LibraryContext& context, const platform::Uuid& asset_id,
                                                       std::string_view tier, bool interactive);

}  // namespace ambrisa::library
