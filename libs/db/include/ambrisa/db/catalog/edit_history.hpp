#pragma once

// The saved revisions of an asset's edit document, and the records of a page
// of the edit-branch gallery (each branch with its asset's card).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ambrisa/db/catalog/assets.hpp"
#include "ambrisa/db/catalog/edit_documents.hpp"
#include "ambrisa/db/error.hpp"
#include "ambrisa/db/pool.hpp"
#include "ambrisa/db/row.hpp"

namespace ambrisa::db::catalog {

// One saved revision; the branch name is that of the branch row today (none
// when the revision was saved outside a branch or its branch is gone).
struct EditHistoryRow {
  std::optional<platform::Uuid> branch_id;
  std::optional<std::string> branch_name;
  std::int64_t revision = 0;
  nlohmann::json operations = nlohmann::json::array();
  Timestamp saved_at;
};

// Every row of the history statement, in order, by column name (branch_id,
// branch_name, revision, operations, saved_at); the first row that does not
// decode fails the whole read.
std::expected<std::vector<EditHistoryRow>, DbError> decode_edit_history_rows(const QueryResult& rows);

// The asset's revisions in ascending revision order.
std::expected<std::vector<EditHistoryRow>, DbError> fetch_edit_history(const Pool& pool, const platform::Uuid& space_id,
                                                                       const platform::Uuid& asset_id);

struct EditBranchGalleryItem {
  AssetSummary asset;
  EditBranchRow branch;
};

// Where the next page starts: the last item's branch creation time and id.
struct EditBranchGalleryCursor {
  Timestamp created_at;
  platform::Uuid branch_id;
};

struct EditBranchGalleryPage {
  std::vector<EditBranchGalleryItem> items;
  std::optional<EditBranchGalleryCursor> next;
};

inline constexpr std::uint16_t edit_branch_gallery_default_limit = 80;
inline constexpr std::uint16_t edit_branch_gallery_largest_limit = 200;

// One page of the space's forked branches (those with a parent branch, made
// on their asset's current original, whose asset is not in the trash), newest
// first by creation time then branch id, starting strictly after `after`.
// `next` is the last branch read when more follow. A branch whose asset has
// no summary is left out of `items` but still moves `next`. A limit outside
// 1..200 is refused before anything is queried.
std::expected<EditBranchGalleryPage, DbError> fetch_edit_branch_gallery_page(
    const Pool& pool, const platform::Uuid& space_id, const std::optional<EditBranchGalleryCursor>& after,
    std::uint16_t limit);

}  // namespace ambrisa::db::catalog
