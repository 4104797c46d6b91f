/*
 * Answers queries about library scans and folders for one space, and stores which folders are
 * marked as favorites. The scan functions pass the space into their SQL, so rows of another space
 * drop out in the joins. The folder functions call managed_library_in_space first, because their
 * main statements select by library id. Rows then go through a decoder that turns a bad column
 * into a DbError. Folder paths are relative to the library, without a trailing slash, and the
 * empty string is the root.
 */
#include "ambrisa/db/catalog/source_views.hpp"

#include <nlohmann/json.hpp>

#include "query_rows.hpp"

namespace ambrisa::db::catalog {
namespace {

// The window counts are computed before DISTINCT ON drops rows, so the one row kept per library
// still carries the totals of its whole scan. DISTINCT ON keeps the first row in sort order, so
// the ORDER BY has to begin with library_id and then put the newest scan first, with scan_id
// settling equal start times. Discovered counts relative_path because a scan without items still
// yields one joined row, where that column is null; count(*) would give 1 instead of 0.
constexpr std::string_view kLatestReceipts =
    "SELECT DISTINCT ON (scan.library_id) scan.scan_id, scan.library_id, scan.state, scan.started_at, "
    "scan.completed_at, count(item.relative_path) OVER (PARTITION BY scan.scan_id) AS discovered, count(*) FILTER "
    "(WHERE item.outcome = 'pending') OVER (PARTITION BY scan.scan_id) AS pending, count(*) FILTER (WHERE "
    "item.outcome = 'indexed') OVER (PARTITION BY scan.scan_id) AS indexed, count(*) FILTER (WHERE item.outcome = "
    "'skipped') OVER (PARTITION BY scan.scan_id) AS skipped, count(*) FILTER (WHERE item.outcome = 'failed') OVER "
    "(PARTITION BY scan.scan_id) AS failed, count(*) FILTER (WHERE item.outcome = 'merged') OVER (PARTITION BY "
    "scan.scan_id) AS merged FROM library_scans scan JOIN managed_libraries library ON library.library_id = "
    "scan.library_id LEFT JOIN library_scan_items item ON item.scan_id = scan.scan_id WHERE library.space_id = $1 "
    "ORDER BY scan.library_id, scan.started_at DESC, scan.scan_id DESC";

// Yields the same column names as kLatestReceipts, since both feed decode_receipt_row, but groups
// by scan to return several scans of one library. Counting item.relative_path keeps a scan without
// items at zero in all six totals.
constexpr std::string_view kSourceReceipts =
    "SELECT scan.scan_id, scan.library_id, scan.state, scan.started_at, scan.completed_at, "
    "count(item.relative_path) AS discovered, count(item.relative_path) FILTER (WHERE item.outcome = 'pending') AS "
    "pending, count(item.relative_path) FILTER (WHERE item.outcome = 'indexed') AS indexed, "
    "count(item.relative_path) FILTER (WHERE item.outcome = 'skipped') AS skipped, count(item.relative_path) "
    "FILTER (WHERE item.outcome = 'failed') AS failed, count(item.relative_path) FILTER (WHERE item.outcome = "
    "'merged') AS merged FROM library_scans scan JOIN managed_libraries library ON library.library_id = "
    "scan.library_id LEFT JOIN library_scan_items item ON item.scan_id = scan.scan_id WHERE library.space_id = $1 "
    "AND scan.library_id = $2 GROUP BY scan.scan_id ORDER BY scan.started_at DESC, scan.scan_id DESC LIMIT $3";

// The joins up to managed_libraries tie the scan to the space, so a scan id from another space
// matches no rows.
constexpr std::string_view kScanItems =
    "SELECT item.scan_id, item.relative_path, item.outcome, item.error, item.updated_at FROM library_scan_items "
    "item JOIN library_scans scan ON scan.scan_id = item.scan_id JOIN managed_libraries library ON "
    "library.library_id = scan.library_id WHERE item.scan_id = $1 AND library.space_id = $2 ORDER BY "
    "item.relative_path LIMIT $3";

// Expects $2 as the empty string or a folder path ending in a slash. With $2 = 'a/b/', the file
// 'a/b/c/x.jpg' leaves the remainder 'c/x.jpg', which becomes the folder 'c' with folder_path
// 'a/b/c'; 'a/b/y.jpg' has no slash left and is listed as a file. Grouping by name merges all
// files below a child folder, at any depth, into one row whose item_count is their number. The
// prefix is compared with left() and not LIKE, so '%' and '_' in folder names stay ordinary
// characters.
constexpr std::string_view kChildren =
    "WITH files AS ( SELECT substring(file.relative_path FROM length($2) + 1) AS remainder, CASE WHEN $2 = '' THEN "
    "split_part(substring(file.relative_path FROM length($2) + 1), '/', 1) ELSE trim(both '/' from $2) || '/' || "
    "split_part(substring(file.relative_path FROM length($2) + 1), '/', 1) END AS folder_path FROM library_files "
    "file JOIN asset_sources source ON source.library_id = file.library_id AND source.relative_path = "
    "file.relative_path JOIN library_presentation_assets presented ON presented.asset_id = source.asset_id WHERE "
    "file.library_id = $1 AND file.state <> 'missing' AND left(file.relative_path, length($2)) = $2 ) SELECT "
    "split_part(files.remainder, '/', 1) AS name, position('/' in files.remainder) > 0 AS is_folder, count(*) AS "
    "item_count, bool_or(COALESCE(preference.is_favorite, false)) AS is_favorite FROM files LEFT JOIN "
    "library_folder_preferences preference ON preference.library_id = $1 AND preference.relative_path = "
    "files.folder_path WHERE files.remainder <> '' GROUP BY name, is_folder ORDER BY is_folder DESC, "
    "lower(split_part(remainder, '/', 1)), name LIMIT $3";

// Here $2 is a folder path without a trailing slash, and files at any depth below it match. The
// slash is added inside the comparison so that 'a/b' takes in 'a/b/c' but not 'a/bc'. Paging
// resumes strictly after the path in $3, the same column the result is sorted by. The asset id in
// $4 takes no part in the ordering; it is only tested for being null exactly when $3 is.
constexpr std::string_view kPagePaths =
    "SELECT file.relative_path AS source_path FROM library_files file JOIN asset_sources source ON "
    "source.library_id = file.library_id AND source.relative_path = file.relative_path JOIN "
    "library_presentation_assets presented ON presented.asset_id = source.asset_id AND presented.space_id = $5 "
    "WHERE file.library_id = $1 AND file.state <> 'missing' AND ($2 = '' OR file.parent_path = $2 OR "
    "left(file.parent_path, length($2) + 1) = $2 || '/') AND ($3::text IS NULL OR file.relative_path > $3) AND "
    "(($3::text IS NULL) = ($4::uuid IS NULL)) ORDER BY file.relative_path LIMIT $6";

// Takes the paths of a page as one JSON array parameter. The result has no defined order, so the
// caller matches rows by path.
constexpr std::string_view kPageLinks =
    "SELECT relative_path, asset_id FROM asset_sources WHERE library_id = $1 AND relative_path IN (SELECT "
    "jsonb_array_elements_text($2::jsonb))";

// The inner query picks the folders and applies the limit before any counting, so subtree totals
// are computed for at most $3 folders. It works from parent_path, so a folder is found only if it
// directly holds a presented file, and the root is excluded. The text is matched against the whole
// path, ignoring case: 'trips' also finds 'trips/2020'. The outer query then counts distinct
// assets in the folder and everything below it, so an asset stored at two paths counts once.
constexpr std::string_view kSearch =
    "WITH matches AS ( SELECT file.parent_path AS relative_path FROM library_files file JOIN asset_sources source "
    "ON source.library_id = file.library_id AND source.relative_path = file.relative_path JOIN "
    "library_presentation_assets presented ON presented.asset_id = source.asset_id WHERE file.library_id = $1 AND "
    "file.state <> 'missing' AND file.parent_path <> '' AND position(lower($2) in lower(file.parent_path)) > 0 "
    "GROUP BY file.parent_path ORDER BY lower(file.parent_path), file.parent_path LIMIT $3 ) SELECT "
    "matches.relative_path, regexp_replace(matches.relative_path, '^.*/', '') AS name, count(DISTINCT "
    "presented.asset_id) AS item_count, COALESCE(preference.is_favorite, false) AS is_favorite FROM matches LEFT "
    "JOIN library_folder_preferences preference ON preference.library_id = $1 AND preference.relative_path = "
    "matches.relative_path JOIN library_files file ON file.library_id = $1 AND file.state <> 'missing' AND "
    "(file.parent_path = matches.relative_path OR left(file.parent_path, length(matches.relative_path) + 1) = "
    "matches.relative_path || '/') JOIN asset_sources source ON source.library_id = file.library_id AND "
    "source.relative_path = file.relative_path JOIN library_presentation_assets presented ON presented.asset_id = "
    "source.asset_id GROUP BY matches.relative_path, preference.is_favorite ORDER BY lower(matches.relative_path), "
    "matches.relative_path";

// Starts from the preference rows and uses left joins, so a favorite whose files are all missing
// is still listed, with an item_count of 0. An empty $2 turns the text filter off.
constexpr std::string_view kFavorites =
    "SELECT preference.relative_path, regexp_replace(preference.relative_path, '^.*/', '') AS name, count(DISTINCT "
    "presented.asset_id) AS item_count, true AS is_favorite FROM library_folder_preferences preference LEFT JOIN "
    "library_files file ON file.library_id = preference.library_id AND file.state <> 'missing' AND "
    "(file.parent_path = preference.relative_path OR left(file.parent_path, length(preference.relative_path) + 1) "
    "= preference.relative_path || '/') LEFT JOIN asset_sources source ON source.library_id = file.library_id AND "
    "source.relative_path = file.relative_path LEFT JOIN library_presentation_assets presented ON "
    "presented.asset_id = source.asset_id WHERE preference.library_id = $1 AND preference.is_favorite AND ($2 = '' "
    "OR position(lower($2) in lower(preference.relative_path)) > 0) GROUP BY preference.relative_path ORDER BY "
    "lower(preference.relative_path), preference.relative_path LIMIT $3";

// Columns are read by name, so both receipt statements must keep these aliases. The reader is
// checked once after the last column, and the receipt must not be used before that. Only
// completed_at may be null.
std::expected<LibraryScanReceipt, DbError> decode_receipt_row(const Row& row) {
  RowReader r(row);
  LibraryScanReceipt receipt;
  receipt.scan_id = r.get<Uuid>("scan_id");
  receipt.library_id = r.get<Uuid>("library_id");
  receipt.state = r.get<std::string>("state");
  receipt.discovered = r.get<std::int64_t>("discovered");
  receipt.pending = r.get<std::int64_t>("pending");
  receipt.indexed = r.get<std::int64_t>("indexed");
  receipt.skipped = r.get<std::int64_t>("skipped");
  receipt.failed = r.get<std::int64_t>("failed");
  receipt.merged = r.get<std::int64_t>("merged");
  receipt.started_at = r.get<Timestamp>("started_at");
  receipt.completed_at = r.get<std::optional<Timestamp>>("completed_at");
  if (!r.ok()) return std::unexpected(r.error());
  return receipt;
}

// A null error is a normal value here, while the other columns must be present.
std::expected<LibraryScanItem, DbError> decode_item_row(const Row& row) {
  RowReader r(row);
  LibraryScanItem item;
  item.scan_id = r.get<Uuid>("scan_id");
  item.relative_path = r.get<std::string>("relative_path");
  item.outcome = r.get<std::string>("outcome");
  item.error = r.get<std::optional<std::string>>("error");
  item.updated_at = r.get<Timestamp>("updated_at");
  if (!r.ok()) return std::unexpected(r.error());
  return item;
}

}  // namespace

// Gives at most one receipt per library. Libraries that have never been scanned are left out,
// since the statement starts from library_scans.
std::expected<std::vector<LibraryScanReceipt>, DbError> latest_library_scan_receipts(const Pool& pool,
                                                                                     const Uuid& space_id) {
  return query_rows<LibraryScanReceipt>(pool, kLatestReceipts, {space_id}, decode_receipt_row);
}

// Returns the newest scans first. A library outside the space gives an empty list and not an
// error.
std::expected<std::vector<LibraryScanReceipt>, DbError> library_scan_receipts(const Pool& pool, const Uuid& space_id,
                                                                              const Uuid& library_id,
                                                                              std::int64_t limit) {
  return query_rows<LibraryScanReceipt>(pool, kSourceReceipts, {space_id, library_id, limit}, decode_receipt_row);
}

// Items come in path order. The parameters are bound scan first, then space, which is the reverse
// of the argument order.
std::expected<std::vector<LibraryScanItem>, DbError> library_scan_items(const Pool& pool, const Uuid& space_id,
                                                                        const Uuid& scan_id, std::int64_t limit) {
  return query_rows<LibraryScanItem>(pool, kScanItems, {scan_id, space_id, limit}, decode_item_row);
}

// The row holds only the child's own name, so the full path is rebuilt from the prefix the caller
// asked for: 'a/b' and 'c' give 'a/b/c', while at the root the name is already the path. The
// prefix must come without a trailing slash, or the result would contain two.
std::expected<FolderEntry, DbError> decode_folder_entry_row(const Row& row, const std::string& prefix) {
  RowReader r(row);
  FolderEntry entry;
  entry.name = r.get<std::string>("name");
  entry.is_folder = r.get<bool>("is_folder");
  entry.item_count = r.get<std::int64_t>("item_count");
  entry.is_favorite = r.get<bool>("is_favorite");
  if (!r.ok()) return std::unexpected(r.error());
  entry.relative_path = prefix.empty() ? entry.name : prefix + "/" + entry.name;
  return entry;
}

// Serves both the search and the favorites statement, which return the complete path themselves
// and so need no prefix.
std::expected<FolderSummary, DbError> decode_folder_summary_row(const Row& row) {
  RowReader r(row);
  FolderSummary summary;
  summary.name = r.get<std::string>("name");
  summary.relative_path = r.get<std::string>("relative_path");
  summary.item_count = r.get<std::int64_t>("item_count");
  summary.is_favorite = r.get<bool>("is_favorite");
  if (!r.ok()) return std::unexpected(r.error());
  return summary;
}

// EXISTS yields one row in either case, so an unknown library is a plain false and an error means
// that the query itself failed. Callers have to check both, and each decides what false means for
// it.
std::expected<bool, DbError> managed_library_in_space(const Pool& pool, const Uuid& space_id, const Uuid& library_id) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto row = (*conn)->query_one(
      "SELECT EXISTS (SELECT 1 FROM managed_libraries WHERE library_id = $1 AND space_id = $2) AS present",
      {library_id, space_id});
  if (!row) return std::unexpected(row.error());
  return row->get<bool>("present");
}

// Lists the direct children of a folder, subfolders before files. The limit must be 1 to 500 and
// is checked before the database is touched.
std::expected<std::vector<FolderEntry>, DbError> folder_children(const Pool& pool, const Uuid& space_id,
                                                                 const Uuid& library_id, const std::string& prefix,
                                                                 std::int64_t limit) {
  if (limit < 1 || limit > 500) return std::unexpected(DbError(DbErrorCode::InvalidPageSize));
  // The statement reads the source's files by its identifier alone, so the
  // space is checked first: a source of another space is unknown here.
  auto present = managed_library_in_space(pool, space_id, library_id);
  if (!present) return std::unexpected(present.error());
  if (!*present) return std::unexpected(DbError(DbErrorCode::LibraryNotFound));
  // kChildren needs the closing slash to match whole folder names, but the root must stay empty,
  // because a lone slash would match no relative path. The decoder gets the original prefix
  // without the slash.
  const std::string pattern = prefix.empty() ? std::string() : prefix + "/";
  return query_rows<FolderEntry>(pool, kChildren, {library_id, pattern, limit},
                                 [&](const Row& row) { return decode_folder_entry_row(row, prefix); });
}

// Pages through the assets in a folder and its subfolders in path order. It runs separate
// statements for the paths, their asset ids and the asset details, then joins the results in
// memory so that the page keeps the order of the paths.
std::expected<FolderAssetPage, DbError> folder_asset_page(const Pool& pool, const Uuid& space_id,
                                                          const FolderPageRequest& request) {
  if (request.limit < 1 || request.limit > 500) return std::unexpected(DbError(DbErrorCode::InvalidPageSize));
  // A cursor is both values or neither. kPagePaths would answer half a cursor with no rows, which
  // would look like the end of the folder, so it is rejected here.
  if (request.after_path.has_value() != request.after_asset_id.has_value()) {
    return std::unexpected(DbError(DbErrorCode::InvalidFolderCursor));
  }
  auto present = managed_library_in_space(pool, space_id, request.library_id);
  if (!present) return std::unexpected(present.error());
  if (!*present) return std::unexpected(DbError(DbErrorCode::LibraryNotFound));
  // One row more than the limit is requested to learn whether another page follows. With a limit
  // of 2 and files a, b and c, three rows arrive, c is cut off, and the cursor is set to b so that
  // the next page starts at c.
  auto paths = query_rows<std::string>(
      pool, kPagePaths,
      {request.library_id, request.prefix, request.after_path, request.after_asset_id, space_id, request.limit + 1},
      [](const Row& row) { return row.get<std::string>("source_path"); });
  if (!paths) return std::unexpected(paths.error());
  const bool more = static_cast<std::int64_t>(paths->size()) > request.limit;
  if (more) paths->resize(static_cast<std::size_t>(request.limit));
  FolderAssetPage page;
  // An empty page carries no cursor, and the lookups below are skipped.
  if (paths->empty()) return page;

  struct Link {
    std::string path;
    Uuid asset_id;
  };
  auto links = query_rows<Link>(pool, kPageLinks, {request.library_id, Json{nlohmann::json(*paths).dump()}},
                                [](const Row& row) -> std::expected<Link, DbError> {
                                  RowReader r(row);
                                  Link link{r.get<std::string>("relative_path"), r.get<Uuid>("asset_id")};
                                  if (!r.ok()) return std::unexpected(r.error());
                                  return link;
                                });
  if (!links) return std::unexpected(links.error());
  std::vector<Uuid> asset_ids;
  asset_ids.reserve(paths->size());
  // Walks the paths and not the links, so asset_ids[i] belongs to (*paths)[i]; the loop over the
  // summaries depends on that. The scan of the links is quadratic but bounded by the limit of 500.
  for (const std::string& path : *paths) {
    const Link* found = nullptr;
    for (const Link& link : *links) {
      if (link.path == path) {
        found = &link;
        break;
      }
    }
    // The link may have gone since the paths were read by an earlier statement. The whole page
    // then fails, as skipping the entry would break the index pairing.
    if (!found) return std::unexpected(DbError(DbErrorCode::FolderAssetMissing));
    asset_ids.push_back(found->asset_id);
  }
  auto summaries = fetch_asset_details(pool, space_id, asset_ids);
  if (!summaries) return std::unexpected(summaries.error());
  for (std::size_t i = 0; i < asset_ids.size(); ++i) {
    const AssetSummary* summary = nullptr;
    for (const AssetSummary& candidate : *summaries) {
      if (candidate.asset_id == asset_ids[i]) {
        summary = &candidate;
        break;
      }
    }
    if (!summary) return std::unexpected(DbError(DbErrorCode::FolderAssetMissing));
    // The summary is copied and not moved, because one asset can appear on the page under two
    // paths. Each copy then gets the path that brought it here.
    AssetSummary listed = *summary;
    listed.source_path = (*paths)[i];
    page.assets.push_back(std::move(listed));
  }
  // The paths are already cut to the limit, so both back() calls refer to the last listed asset.
  // Without a further page the cursor stays unset.
  if (more) {
    page.next_path = paths->back();
    page.next_asset_id = asset_ids.back();
  }
  return page;
}

// The query must be 1 to 120 bytes long, so characters outside ASCII use up more than one. A
// library outside the space gives an empty result here, where folder_children reports an error.
std::expected<std::vector<FolderSummary>, DbError> search_folders(const Pool& pool, const Uuid& space_id,
                                                                  const Uuid& library_id, const std::string& query,
                                                                  std::int64_t limit) {
  if (query.empty() || query.size() > 120 || limit < 1 || limit > 100) {
    return std::unexpected(DbError(DbErrorCode::InvalidFolderSearchQuery));
  }
  auto present = managed_library_in_space(pool, space_id, library_id);
  if (!present) return std::unexpected(present.error());
  if (!*present) return std::vector<FolderSummary>{};
  return query_rows<FolderSummary>(pool, kSearch, {library_id, query, limit}, decode_folder_summary_row);
}

// Unlike search_folders this accepts an empty query, which lists the favorites without a text
// filter.
std::expected<std::vector<FolderSummary>, DbError> favorite_folders(const Pool& pool, const Uuid& space_id,
                                                                    const Uuid& library_id, const std::string& query,
                                                                    std::int64_t limit) {
  if (query.size() > 120 || limit < 1 || limit > 100) {
    return std::unexpected(DbError(DbErrorCode::InvalidFolderSearchQuery));
  }
  auto present = managed_library_in_space(pool, space_id, library_id);
  if (!present) return std::unexpected(present.error());
  if (!*present) return std::vector<FolderSummary>{};
  return query_rows<FolderSummary>(pool, kFavorites, {library_id, query, limit}, decode_folder_summary_row);
}

// Removing a favorite keeps the row and stores false, which kFavorites filters out. The path is
// not checked against existing files, and it must be written like parent_path to match in the
// other statements.
std::expected<bool, DbError> set_folder_favorite(const Pool& pool, const Uuid& space_id, const Uuid& library_id,
                                                 const std::string& relative_path, bool favorite) {
  auto present = managed_library_in_space(pool, space_id, library_id);
  if (!present) return std::unexpected(present.error());
  if (!*present) return std::unexpected(DbError(DbErrorCode::LibraryOutsideSpace));
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto changed = (*conn)->execute(
      "INSERT INTO library_folder_preferences (library_id, relative_path, is_favorite) VALUES ($1, $2, $3) ON "
      "CONFLICT (library_id, relative_path) DO UPDATE SET is_favorite = EXCLUDED.is_favorite, updated_at = now()",
      {library_id, relative_path, favorite});
  if (!changed) return std::unexpected(changed.error());
  // Insert and update both affect one row, so setting the value it already has also returns true.
  return *changed == 1;
}

}  // namespace ambrisa::db::catalog
