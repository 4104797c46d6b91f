/*
 * Reads the saved revisions of an asset's edit document and pages through forked branches across a
 * space. History comes back whole, in revision order. The gallery is read in two stages: a page of
 * branches from a cursor query, then details of their assets, joined in memory. Both parts only
 * read, and they take no row locks.
 */
#include "ambrisa/db/catalog/edit_history.hpp"

#include <algorithm>
#include <map>

#include "json_columns.hpp"

namespace ambrisa::db::catalog {

namespace {

// The branch id and name are optional because a revision may have been saved with no active
// branch. Operations are parsed only after the column reads are known to have succeeded.
std::expected<EditHistoryRow, DbError> decode_edit_history_row(const Row& row) {
  RowReader r(row);
  EditHistoryRow entry{
      .branch_id = r.get<std::optional<platform::Uuid>>("branch_id"),
      .branch_name = r.get<std::optional<std::string>>("branch_name"),
      .revision = r.get<std::int64_t>("revision"),
      .operations = {},
      .saved_at = {},
  };
  const auto operations = r.get<Json>("operations");
  entry.saved_at = r.get<Timestamp>("saved_at");
  if (!r.ok()) return std::unexpected(r.error());
  auto parsed = json_columns::parse(operations, "operations");
  if (!parsed) return std::unexpected(parsed.error());
  entry.operations = std::move(*parsed);
  return entry;
}

}  // namespace

// Expects the column names that fetch_edit_history selects, branch_name included, which is an
// alias there.
std::expected<std::vector<EditHistoryRow>, DbError> decode_edit_history_rows(const QueryResult& rows) {
  return read_rows<EditHistoryRow>(rows, decode_edit_history_row);
}

// The LEFT JOIN keeps revisions that have no branch; an inner join would drop them from the
// history. An asset without a document for this engine gives an empty list, not an error.
std::expected<std::vector<EditHistoryRow>, DbError> fetch_edit_history(const Pool& pool, const platform::Uuid& space_id,
                                                                       const platform::Uuid& asset_id) {
  auto connection = pool.acquire();
  if (!connection) return std::unexpected(connection.error());
  auto rows =
      (*connection)
          ->query(
              "SELECT revisions.revision, revisions.operations, revisions.saved_at, revisions.branch_id, branches.name "
              "AS "
              "branch_name FROM zevir_edit_revisions revisions JOIN zevir_edit_documents documents ON "
              "documents.document_id = "
              "revisions.document_id LEFT JOIN zevir_edit_branches branches ON branches.branch_id = "
              "revisions.branch_id "
              "WHERE documents.space_id = $1 AND documents.asset_id = $2 AND documents.engine = 'rezederu' ORDER BY "
              "revisions.revision",
              {space_id, asset_id});
  if (!rows) return std::unexpected(rows.error());
  return decode_edit_history_rows(*rows);
}

// Lists branches that have a parent, newest first, leaving out trashed assets and branches whose
// source is no longer the asset's original. Paging goes by creation time and branch id instead of
// an offset, so branches added between calls do not shift later pages.
std::expected<EditBranchGalleryPage, DbError> fetch_edit_branch_gallery_page(
    const Pool& pool, const platform::Uuid& space_id, const std::optional<EditBranchGalleryCursor>& after,
    std::uint16_t limit) {
  if (limit < 1 || limit > edit_branch_gallery_largest_limit) {
    return std::unexpected(DbError(DbErrorCode::InvalidEditBranchGalleryPageSize));
  }
  // Left unset on the first page, where the null time switches the cursor test off. Otherwise only
  // pairs strictly below the cursor are read, so its own branch is not repeated and branches with
  // equal times are told apart by id.
  std::optional<Timestamp> after_time;
  std::optional<platform::Uuid> after_branch;
  if (after) {
    after_time = after->created_at;
    after_branch = after->branch_id;
  }
  // Declared outside the block so the rows outlive the connection, which is given back at the
  // closing brace. fetch_asset_details uses the same pool, and holding one connection while
  // waiting for another could stall when the pool is exhausted.
  QueryResult rows;
  {
    auto connection = pool.acquire();
    if (!connection) return std::unexpected(connection.error());
    // One row past the page tells whether another page follows.
    auto fetched = (*connection)->query(
        "SELECT b.branch_id,b.name,b.head_revision,b.parent_branch_id,b.fork_revision,b.is_active,b.created_at,"
        "d.asset_id FROM zevir_edit_branches b JOIN zevir_edit_documents d ON d.document_id=b.document_id "
        "JOIN assets a ON a.asset_id=d.asset_id AND a.space_id=d.space_id WHERE d.space_id=$1 AND "
        "d.engine='rezederu' AND b.parent_branch_id IS NOT NULL AND b.source_blob_hash=a.original_blob_hash AND "
        "a.trashed_at IS NULL AND ($2::timestamptz IS NULL OR (b.created_at,b.branch_id)<($2,$3)) "
        "ORDER BY b.created_at DESC,b.branch_id DESC LIMIT $4",
        {space_id, after_time, after_branch, static_cast<std::int64_t>(limit) + 1});
    if (!fetched) return std::unexpected(fetched.error());
    rows = std::move(*fetched);
  }
  // Leaves out the extra row. With a limit of 20 and 21 rows fetched, 20 are decoded; with 7
  // fetched, all 7 are.
  const std::size_t read = std::min<std::size_t>(rows.size(), limit);
  std::vector<EditBranchRow> branches;
  std::vector<platform::Uuid> asset_ids;
  branches.reserve(read);
  asset_ids.reserve(read);
  for (std::size_t i = 0; i < read; ++i) {
    const Row row = rows[i];
    auto asset_id = row.get<platform::Uuid>("asset_id");
    if (!asset_id) return std::unexpected(asset_id.error());
    auto branch = decode_edit_branch_row(row);
    if (!branch) return std::unexpected(branch.error());
    asset_ids.push_back(*asset_id);
    branches.push_back(std::move(*branch));
  }
  EditBranchGalleryPage page;
  // The cursor names the last branch on this page, not the extra row, because the next query reads
  // strictly past it. A limit of at least 1 ensures that back() has an element here. This must
  // stay ahead of the loop below, which moves the branches away.
  if (rows.size() > limit) page.next = EditBranchGalleryCursor{branches.back().created_at, branches.back().branch_id};
  if (branches.empty()) return page;
  auto summaries = fetch_asset_details(pool, space_id, asset_ids);
  if (!summaries) return std::unexpected(summaries.error());
  // Holds pointers into summaries, which must stay alive and unchanged while the map is used.
  // Several branches can share one asset, so each item gets its own copy of the summary.
  std::map<platform::Uuid, const AssetSummary*> by_asset;
  for (const AssetSummary& summary : *summaries) by_asset.emplace(summary.asset_id, &summary);
  for (std::size_t i = 0; i < branches.size(); ++i) {
    const auto found = by_asset.find(asset_ids[i]);
    // An asset with no summary drops its branch from the page. A page can therefore hold fewer
    // items than the limit, even none, while next is set, so callers must go by next to know
    // whether to continue.
    if (found == by_asset.end()) continue;
    page.items.push_back(EditBranchGalleryItem{*found->second, std::move(branches[i])});
  }
  return page;
}

}  // namespace ambrisa::db::catalog
