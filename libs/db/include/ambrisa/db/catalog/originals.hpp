#pragma once

// Where an asset's original is: the asset's original and kind, its present
// source files in the order readers try them, the source that holds one of its
// relative paths, and its review marks.

#include "ambrisa/db/catalog/assets.hpp"
#include "ambrisa/db/catalog/blob_hash.hpp"
#include "ambrisa/db/error.hpp"
#include "ambrisa/db/pool.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace ambrisa::db::catalog {

struct AssetOriginal {
  Uuid space_id;
  BlobHash original_blob_hash;
  MediaKind media_kind = MediaKind::Image;
};

// One present source file of an asset (its library_files row is not missing).
struct AssetSourceFile {
  std::string root_path;
  std::string relative_path;
  std::string mime_type;
  BlobHash original_blob_hash;
  std::int64_t observed_byte_length = 0;
  std::int64_t observed_modified_unix_nanos = 0;
};

struct AssetReviewState {
  std::uint8_t rating = 0;
  std::string pick_state;
  std::string color_label;
};

std::expected<AssetSourceFile, DbError> decode_asset_source_file_row(const Row& row);

// Any catalogued asset by identifier alone, in whatever space, trashed or not.
// For internal paths (worker jobs) that hold a trusted identifier; a request
// from a client goes through the space-scoped form below.
std::expected<std::optional<AssetOriginal>, DbError> fetch_asset_original(const Pool& pool, const Uuid& asset_id);
// The same, limited to one space: an asset of another space is absent.
std::expected<std::optional<AssetOriginal>, DbError> fetch_asset_original(const Pool& pool, const Uuid& space_id,
                                                                          const Uuid& asset_id);

// An asset of the space whose original is the blob (any one of them when
// several share it), or none.
std::expected<std::optional<Uuid>, DbError> fetch_space_asset_for_original_blob(const Pool& pool, const Uuid& space_id,
                                                                                 const BlobHash& blob);

// The present source files of a non-trashed asset, ordered by source root,
// then relative path. Internal, unscoped form and space-scoped form.
std::expected<std::vector<AssetSourceFile>, DbError> fetch_asset_original_sources(const Pool& pool,
                                                                                  const Uuid& asset_id);
std::expected<std::vector<AssetSourceFile>, DbError> fetch_asset_original_sources(const Pool& pool,
                                                                                  const Uuid& space_id,
                                                                                  const Uuid& asset_id);

// The present source files of an asset, trashed or not, in the same order:
// what an original-media backup copies.
std::expected<std::vector<AssetSourceFile>, DbError> fetch_backup_original_sources(const Pool& pool,
                                                                                   const Uuid& asset_id);

// The source that binds this relative path to the asset, when exactly one does.
std::expected<std::optional<Uuid>, DbError> fetch_asset_source_library(const Pool& pool, const Uuid& asset_id,
                                                                       const Uuid& space_id,
                                                                       const std::string& relative_path);

std::expected<std::optional<AssetReviewState>, DbError> fetch_asset_review_state(const Pool& pool,
                                                                                 const Uuid& space_id,
                                                                                 const Uuid& asset_id);

}  // namespace ambrisa::db::catalog
