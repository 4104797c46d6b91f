#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ambrisa/library/catalog.hpp"
#include "ambrisa/library/context.hpp"
#include "ambrisa/library/errors.hpp"
#include "ambrisa/platform/uuid.hpp"

namespace ambrisa::library {

// The readable original of an asset.
struct ResolvedOriginal {
  std::filesystem::path path;  // canonical local file, or the verified cached copy
  std::string relative_path;
  std::string mime_type;
  std::string original_blob_hash;
  platform::Uuid library_id;
  std::uint64_t byte_length = 0;
};

// The original of an asset from its catalogued, non-trashed source files;
// none when the asset or a usable candidate does not exist.
std::expected<std::optional<ResolvedOriginal>, LibraryError> resolve_original_source(const LibraryContext& context,
                                                                                     const platform::Uuid& asset_id);

// Tries the candidates in order; the first whose file still matches the
// catalog wins. A candidate whose file changed is remembered: when no later
// one matches, the call fails naming it.
std::expected<std::optional<ResolvedOriginal>, LibraryError> open_original_source(
    const std::vector<catalog::OriginalSourceCandidate>& candidates, const LibraryContext& context,
    const platform::Uuid& asset_id);

// Nanoseconds since 1970 of a modification time.
std::expected<std::int64_t, LibraryError> file_modified_unix_nanos(const struct timespec& modified,
                                                                   const std::filesystem::path& path);

// Joins a library-relative path onto a root and requires the result to stay
// inside the canonical root (links followed).
std::expected<std::filesystem::path, LibraryError> path_within_root(const std::filesystem::path& root,
                                                                    std::string_view relative_path);

}  // namespace ambrisa::library
