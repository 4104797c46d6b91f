#pragma once

// What the sources screens read: scan receipts and their items, the folder
// tree of a source built from its files' paths, folder search and favourite
// folders.

#include "ambrisa/db/catalog/assets.hpp"
#include "ambrisa/db/error.hpp"
#include "ambrisa/db/pool.hpp"
#include "ambrisa/db/row.hpp"
#include "ambrisa/db/value.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace ambrisa::db::catalog {

// One scan of a source with the count of its items in all and per outcome.
struct LibraryScanReceipt {
  Uuid scan_id;
  Uuid library_id;
  std::string state;
  std::int64_t discovered = 0;
  std::int64_t pending = 0;
  std::int64_t indexed = 0;
  std::int64_t skipped = 0;
  std::int64_t failed = 0;
  std::int64_t merged = 0;
  Timestamp started_at{};
  std::optional<Timestamp> completed_at;
};

struct LibraryScanItem {
  Uuid scan_id;
  std::string relative_path;
  std::string outcome;
  std::optional<std::string> error;
  Timestamp updated_at{};
};

// The newest scan of every source of the space (ties by the greater scan id),
// in source identifier order.
std::expected<std::vector<LibraryScanReceipt>, DbError> latest_library_scan_receipts(const Pool& pool,
                                                                                     const Uuid& space_id);
// The scans of one source of the space, newest first, at most `limit`.
std::expected<std::vector<LibraryScanReceipt>, DbError> library_scan_receipts(const Pool& pool, const Uuid& space_id,
                                                                              const Uuid& library_id,
                                                                              std::int64_t limit);
// The items of one scan of the space in path order, at most `limit`.
std::expected<std::vector<LibraryScanItem>, DbError> library_scan_items(const Pool& pool, const Uuid& space_id,
                                                                        const Uuid& scan_id, std::int64_t limit);

// One child of a browsed folder: a subfolder or a file directly inside it.
struct FolderEntry {
  std::string name;
  std::string relative_path;
  bool is_folder = false;
  std::int64_t item_count = 0;
  bool is_favorite = false;
};

// One folder of a search or of the favourites.
struct FolderSummary {
  std::string name;
  std::string relative_path;
  std::int64_t item_count = 0;
  bool is_favorite = false;
};

// `prefix` is the browsed folder with its leading and trailing "/" removed.
std::expected<FolderEntry, DbError> decode_folder_entry_row(const Row& row, const std::string& prefix);
std::expected<FolderSummary, DbError> decode_folder_summary_row(const Row& row);

// Whether the space holds the source.
std::expected<bool, DbError> managed_library_in_space(const Pool& pool, const Uuid& space_id, const Uuid& library_id);

// The children of a folder of a source (prefix trimmed of "/"), subfolders
// first, at most `limit` (1 to 500).
std::expected<std::vector<FolderEntry>, DbError> folder_children(const Pool& pool, const Uuid& space_id,
                                                                 const Uuid& library_id, const std::string& prefix,
                                                                 std::int64_t limit);

struct FolderPageRequest {
  Uuid library_id;
  std::string prefix;  // trimmed of "/"
  std::optional<std::string> after_path;
  std::optional<Uuid> after_asset_id;
  std::int64_t limit = 240;
};

struct FolderAssetPage {
  std::vector<AssetSummary> assets;  // source_path set to the file's path
  std::optional<std::string> next_path;
  std::optional<Uuid> next_asset_id;
};

// One keyset page of the listed files at or below a folder of a source of the space.
std::expected<FolderAssetPage, DbError> folder_asset_page(const Pool& pool, const Uuid& space_id,
                                                          const FolderPageRequest& request);

// The folders of the source whose path holds the (trimmed) query, compared in
// lower case; at most `limit`. The source must belong to the space.
std::expected<std::vector<FolderSummary>, DbError> search_folders(const Pool& pool, const Uuid& space_id,
                                                                  const Uuid& library_id, const std::string& query,
                                                                  std::int64_t limit);
// The source's favourite folders whose path holds the query ("" for all).
std::expected<std::vector<FolderSummary>, DbError> favorite_folders(const Pool& pool, const Uuid& space_id,
                                                                    const Uuid& library_id, const std::string& query,
                                                                    std::int64_t limit);
// Sets or clears the favourite mark of a folder (the path already checked).
std::expected<bool, DbError> set_folder_favorite(const Pool& pool, const Uuid& space_id, const Uuid& library_id,
                                                 const std::string& relative_path, bool favorite);

}  // namespace ambrisa::db::catalog
