#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "ambrisa/db/pool.hpp"
#include "ambrisa/library/errors.hpp"
#include "ambrisa/library/provider_config.hpp"
#include "ambrisa/platform/uuid.hpp"

namespace ambrisa::library::catalog {

// The catalog reads of the library layer. Statement failures come back as the
// LibraryError Catalog variant carrying the catalog error's message.

std::expected<std::optional<ManagedLibraryRow>, LibraryError> fetch_managed_library(const db::Pool& pool,
                                                                                    const platform::Uuid& space_id,
                                                                                    const platform::Uuid& library_id);

std::expected<std::vector<ManagedLibraryRow>, LibraryError> list_managed_libraries(const db::Pool& pool,
                                                                                  const platform::Uuid& space_id);

// The provider metadata of a source, held to the catalog's provider checks.
std::expected<std::optional<LibraryProvider>, LibraryError> load_library_provider(const db::Pool& pool,
                                                                                 const platform::Uuid& space_id,
                                                                                 const platform::Uuid& library_id);

std::expected<bool, LibraryError> set_library_availability(const db::Pool& pool, const platform::Uuid& space_id,
                                                           const platform::Uuid& library_id,
                                                           const std::string& availability,
                                                           const std::optional<std::string>& last_error);

struct AssetOriginal {
  platform::Uuid space_id;
  std::string original_blob_hash;
  std::string media_kind;  // "image", "video", "live_zevir" or "raw_image"
};

std::expected<std::optional<AssetOriginal>, LibraryError> fetch_asset_original(const db::Pool& pool,
                                                                              const platform::Uuid& asset_id);

// One catalogued source file of an asset.
struct OriginalSourceCandidate {
  std::string root_path;
  std::string relative_path;
  std::string mime_type;
  std::string original_blob_hash;
  std::int64_t observed_byte_length = 0;
  std::int64_t observed_modified_unix_nanos = 0;
};

// The asset's source files, while it is not trashed, without missing files,
// ordered by root path and relative path.
std::expected<std::vector<OriginalSourceCandidate>, LibraryError> fetch_asset_original_sources(
    const db::Pool& pool, const platform::Uuid& asset_id);

// The same whether the asset is trashed or not: what an original-media backup copies.
std::expected<std::vector<OriginalSourceCandidate>, LibraryError> fetch_backup_original_sources(
    const db::Pool& pool, const platform::Uuid& asset_id);

}  // namespace ambrisa::library::catalog
