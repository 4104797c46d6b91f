#pragma once

#include <filesystem>
#include <string_view>

namespace ambrisa::library {

enum class ThumbnailCacheEntryKind { Thumbnail, Temporary, NotCacheEntry };

// What a file below the cache's "thumbnails" folder is, by its place in the
// cache layout (`v3/<shard>/<hash>/<name>`, or the older `<shard>/<hash>/<name>`).
ThumbnailCacheEntryKind parse_thumbnail_cache_entry(const std::filesystem::path& path,
                                                    const std::filesystem::path& thumbnails_folder);

// Whether a file name holds ".tmp." (a thumbnail still being written).
bool is_temporary_cache_name(std::string_view name);

}  // namespace ambrisa::library
