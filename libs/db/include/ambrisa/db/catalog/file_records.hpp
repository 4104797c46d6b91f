#pragma once

// The catalog records of file work (hashing, thumbnails): a library file's content hash
// and a rendered thumbnail tier. Both compare against what was read before the
// work inside the writing statement, so a change made meanwhile is detected.

#include "ambrisa/db/error.hpp"
#include "ambrisa/db/pool.hpp"
#include "ambrisa/platform/uuid.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace ambrisa::db::catalog {

// Stores the blob, then the hash on the library file while its observed size
// and time still match, with a version row. false: the file changed (the blob stays).
std::expected<bool, DbError> mark_library_file_hashed(const Pool& pool, const platform::Uuid& library_id,
                                                          std::string_view relative_path,
                                                          std::int64_t observed_byte_length,
                                                          std::int64_t observed_modified_unix_nanos,
                                                          std::string_view blob_hash);

// Records (or replaces) the asset's thumbnail of the tier while the asset's
// original is still `source_blob_hash`; ThumbnailSourceChanged otherwise.
std::expected<void, DbError> record_thumbnail_artifact(const Pool& pool, const platform::Uuid& asset_id,
                                                           std::string_view tier, std::string_view cache_path,
                                                           std::int64_t byte_length, bool analysis_escalation,
                                                           std::string_view source_blob_hash);

}  // namespace ambrisa::db::catalog
