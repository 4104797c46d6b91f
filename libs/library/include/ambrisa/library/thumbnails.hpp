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

// Whether resolving an original failed only because its source cannot be
// reached or changed just now (not found, offline, changed before the
// rescan): there is nothing to do until it can be.
bool source_unavailable_for_now(const LibraryError& error);

// The payload of a generate_thumbnail job for the current original, as JSON
// text: videos go to the backfill queue class, everything else to live.
// Fails when a path is not valid Unicode.
std::expected<std::string, LibraryError> thumbnail_job_payload(const platform::Uuid& asset_id,
                                                               const std::filesystem::path& source,
                                                               const std::filesystem::path& destination,
                                                               ThumbnailTier tier, const std::string& blob_hash,
                                                               bool analysis_escalation, bool video);

// Enqueues (or bumps) the thumbnail job that stands for a request; succeeds
// without a job when the asset or a reachable, unchanged original is missing.
std::expected<void, LibraryError> request_thumbnail(const LibraryContext& context, const platform::Uuid& asset_id,
                                                    std::string_view tier, bool interactive,
                                                    bool analysis_escalation);

// Forgets the stored thumbnail of the tier, then requests it again.
std::expected<void, LibraryError> regenerate_thumbnail(const LibraryContext& context, const platform::Uuid& asset_id,
                                                       std::string_view tier, bool interactive);

}  // namespace ambrisa::library
