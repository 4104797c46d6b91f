/*
 * Keeps the albums of a space and the ordered asset list of each, as SQL run through the catalog
 * pool. Membership changes run in one transaction that also sets updated_at, which the album lists
 * sort by, so an album just changed comes first. Members are ordered by an integer position:
 * adding appends after the highest, removing renumbers from 0, and moving swaps two positions.
 * Lists and pages hide trashed assets and assets whose source files are all missing, but such
 * assets stay members and keep their positions.
 */
#include "ambrisa/db/catalog/albums.hpp"

#include "ambrisa/platform/utf8.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include "ambrisa/db/spaces.hpp"
#include "ambrisa/db/catalog/asset_state_batches.hpp"

namespace ambrisa::db::catalog {
namespace {

using ambrisa::db::DbError;
using ambrisa::db::DbErrorCode;
using ambrisa::db::Transaction;
using ambrisa::platform::Uuid;

// Upper bound for one add or remove, counted after duplicates are dropped, and for one page of
// album assets.
constexpr std::size_t kMaxBatch = 500;

// A member the album views show: presented, not trashed, with a source file that is not missing.
#define AMBRISA_ALBUM_VISIBLE_MEMBER                                                                            \
  "FROM album_assets member JOIN library_presentation_assets asset ON asset.asset_id = member.asset_id WHERE "  \
  "member.album_id = album.album_id AND asset.trashed_at IS NULL AND EXISTS (SELECT 1 FROM asset_sources source " \
  "JOIN library_files file ON file.library_id = source.library_id AND file.relative_path = source.relative_path " \
  "WHERE source.asset_id = asset.asset_id AND file.state <> 'missing')"

// Count and cover share one member condition, so they agree: an album with nothing visible is
// still listed, with item_count 0 and a NULL cover. The cover is the visible member with the
// lowest position. The text ends inside its WHERE clause with $1 taken by the space, so callers
// can append further AND conditions that start at $2.
constexpr std::string_view kAlbumList =
    "SELECT album.album_id, album.title, album.updated_at, (SELECT count(*) " AMBRISA_ALBUM_VISIBLE_MEMBER
    ") AS item_count, (SELECT member.asset_id " AMBRISA_ALBUM_VISIBLE_MEMBER
    " ORDER BY member.position LIMIT 1) AS cover_asset_id FROM albums album WHERE album.space_id = $1";
#undef AMBRISA_ALBUM_VISIBLE_MEMBER

// album_id settles ties between albums with the same updated_at, so the order stays the same from
// call to call.
constexpr std::string_view kAlbumOrder = " ORDER BY album.updated_at DESC, album.album_id DESC";

// The cover is read as an optional because the subquery gives NULL for an album without visible
// members; a NULL in one of the other fields is an error.
std::expected<AlbumSummary, DbError> read_album_row(const ambrisa::db::Row& row) {
  ambrisa::db::RowReader r(row);
  AlbumSummary album{.album_id = r.get<Uuid>("album_id"),
                     .title = r.get<std::string>("title"),
                     .item_count = r.get<std::int64_t>("item_count"),
                     .cover_asset_id = r.get<std::optional<Uuid>>("cover_asset_id"),
                     .updated_at = r.get<ambrisa::db::Timestamp>("updated_at")};
  if (!r.ok()) return std::unexpected(r.error());
  return album;
}

// Shared by the plain list and the search. One row that can't be read fails the whole call, so
// callers never get a partial list.
std::expected<std::vector<AlbumSummary>, DbError> query_albums(const ambrisa::db::Pool& pool, const std::string& sql,
                                                               const ambrisa::db::Params& params) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto rows = (*conn)->query(sql, params);
  if (!rows) return std::unexpected(rows.error());
  return ambrisa::db::read_rows<AlbumSummary>(*rows, read_album_row);
}

// Narrows a row count to the 16-bit result of the batch calls. Their batches hold at most 500
// distinct ids and an asset is in an album once, so their counts fit; the check keeps a larger
// count from wrapping, as 65536 would become 0.
std::expected<std::uint16_t, DbError> count_of(std::uint64_t rows) {
  if (rows > std::numeric_limits<std::uint16_t>::max()) return std::unexpected(DbError(DbErrorCode::InvalidBatchCount));
  return static_cast<std::uint16_t>(rows);
}

}  // namespace

std::string trim_white_space(std::string_view text) {
  return std::string(ambrisa::platform::trim_unicode_whitespace(text));
}

// The title is trimmed before it is tested and stored: "  Trip " is kept as "Trip", and a title of
// white space alone gives BlankAlbumTitle before the database is touched.
std::expected<Uuid, DbError> create_album(const ambrisa::db::Pool& pool, const Uuid& space_id, const std::string& title) {
  const std::string trimmed = trim_white_space(title);
  if (trimmed.empty()) return std::unexpected(DbError(DbErrorCode::BlankAlbumTitle));
  // Makes the space row when it is missing, so the first album of a new space can be stored. It
  // runs before this function takes its own connection, so none is held here while ensure_space
  // works through the pool.
  if (auto ensured = ambrisa::db::ensure_space(pool, space_id); !ensured) return std::unexpected(ensured.error());
  const Uuid album_id = Uuid::random_v4();
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto inserted = (*conn)->execute("INSERT INTO albums (album_id, space_id, title) VALUES ($1, $2, $3)",
                                   {album_id, space_id, trimmed});
  if (!inserted) return std::unexpected(inserted.error());
  return album_id;
}

// True only when the stored title changed. The condition title <> $3 leaves an album that already
// has the trimmed title untouched, so its updated_at and its place in the list stay; that case
// returns false, just as an unknown album does.
std::expected<bool, DbError> rename_album(const ambrisa::db::Pool& pool, const Uuid& space_id, const Uuid& album_id,
                                          const std::string& title) {
  const std::string trimmed = trim_white_space(title);
  if (trimmed.empty()) return std::unexpected(DbError(DbErrorCode::BlankAlbumTitle));
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto changed = (*conn)->execute(
      "UPDATE albums SET title = $3, updated_at = now() WHERE space_id = $1 AND album_id = $2 AND title <> $3",
      {space_id, album_id, trimmed});
  if (!changed) return std::unexpected(changed.error());
  return *changed == 1;
}

// False means the space has no such album, so deleting twice is not an error.
std::expected<bool, DbError> delete_album(const ambrisa::db::Pool& pool, const Uuid& space_id, const Uuid& album_id) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto deleted = (*conn)->execute("DELETE FROM albums WHERE space_id = $1 AND album_id = $2", {space_id, album_id});
  if (!deleted) return std::unexpected(deleted.error());
  return *deleted == 1;
}

// Appends the assets in the order of the de-duplicated ids and returns how many were new to the
// album. An unknown album or a failed asset check ends the call before anything is written.
std::expected<std::uint16_t, DbError> add_assets_to_album(const ambrisa::db::Pool& pool, const Uuid& space_id,
                                                          const Uuid& album_id, const std::vector<Uuid>& asset_ids) {
  const std::vector<Uuid> ids = distinct_ids(asset_ids);
  if (ids.empty() || ids.size() > kMaxBatch) return std::unexpected(DbError(DbErrorCode::InvalidBatchSize));
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto tx = Transaction::begin(**conn);
  if (!tx) return std::unexpected(tx.error());
  // The row lock is held until the transaction ends. Without it two adds to the same album could
  // read the same highest position and give their members equal positions.
  auto album = (*tx)->query("SELECT true AS found FROM albums WHERE space_id = $1 AND album_id = $2 FOR UPDATE",
                            {space_id, album_id});
  if (!album) return std::unexpected(album.error());
  if (album->empty()) return std::unexpected(DbError(DbErrorCode::AlbumNotFound));
  const std::string id_array = uuid_array_literal(ids);
  if (auto owned = require_assets_in_space(**tx, space_id, ids); !owned) return std::unexpected(owned.error());
  // max over an empty album is NULL, which COALESCE turns into 0; an album whose highest position
  // is 2 continues at 3.
  auto next = (*tx)->query("SELECT COALESCE(max(position) + 1, 0) AS next FROM album_assets WHERE album_id = $1",
                           {album_id});
  if (!next) return std::unexpected(next.error());
  auto first = (*next)[0].get<std::int64_t>("next");
  if (!first) return std::unexpected(first.error());
  // Builds a bigint array literal parallel to the id array: with first = 3 and three ids it is
  // "{3,4,5}".
  std::string positions = "{";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const auto offset = static_cast<std::int64_t>(i);
    // Compares by subtraction, because adding first and checking afterwards would already have
    // overflowed the signed value.
    if (*first > std::numeric_limits<std::int64_t>::max() - offset) {
      return std::unexpected(DbError(DbErrorCode::AlbumPositionOverflow));
    }
    if (i > 0) positions.push_back(',');
    positions += std::to_string(*first + offset);
  }
  positions.push_back('}');
  // unnest pairs the two arrays element by element, so they must have the same length. An asset
  // already in the album keeps its old position and isn't counted, and the number meant for it
  // stays unused: adding a present and a new asset at 3 and 4 stores only 4. Gaps do no harm,
  // since readers only compare positions.
  auto inserted = (*tx)->execute(
      "INSERT INTO album_assets (album_id, asset_id, position) SELECT $1, member.asset_id, member.position FROM "
      "unnest($2::uuid[], $3::bigint[]) AS member(asset_id, position) ON CONFLICT (album_id, asset_id) DO NOTHING",
      {album_id, id_array, positions});
  if (!inserted) return std::unexpected(inserted.error());
  // A batch of assets that were all members already leaves updated_at alone, so the album doesn't
  // move up in the list.
  if (*inserted > 0) {
    auto touched = (*tx)->execute("UPDATE albums SET updated_at = now() WHERE album_id = $1", {album_id});
    if (!touched) return std::unexpected(touched.error());
  }
  if (auto committed = tx->commit(); !committed) return std::unexpected(committed.error());
  return count_of(*inserted);
}

// Returns how many members were removed. Unlike adding, an unknown album or assets that aren't
// members are no error: they just don't count, and the result may be 0.
std::expected<std::uint16_t, DbError> remove_assets_from_album(const ambrisa::db::Pool& pool, const Uuid& space_id,
                                                               const Uuid& album_id,
                                                               const std::vector<Uuid>& asset_ids) {
  std::vector<Uuid> ids = asset_ids;
  // Sorting brings equal ids together for unique. The order carries no meaning here, as ANY only
  // tests membership, and the size limit then applies to distinct ids: 600 entries with 450
  // different ids pass.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  if (ids.empty() || ids.size() > kMaxBatch) return std::unexpected(DbError(DbErrorCode::InvalidBatchSize));
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto tx = Transaction::begin(**conn);
  if (!tx) return std::unexpected(tx.error());
  // The join to albums ties the deletion to the space; album_assets is matched by album and asset
  // alone.
  auto deleted = (*tx)->execute(
      "DELETE FROM album_assets member USING albums album WHERE member.album_id = album.album_id AND album.space_id "
      "= $1 AND album.album_id = $2 AND member.asset_id = ANY($3::uuid[])",
      {space_id, album_id, uuid_array_literal(ids)});
  if (!deleted) return std::unexpected(deleted.error());
  if (*deleted > 0) {
    // Closes the gaps, including those left by earlier adds. row_number starts at 1, hence the -
    // 1: after removing position 1 from 0,1,2,3 the remaining 0,2,3 become 0,1,2. asset_id decides
    // between equal positions, the same tie-break the asset pages use.
    auto renumbered = (*tx)->execute(
        "WITH ordered AS ( SELECT asset_id, row_number() OVER (ORDER BY position, asset_id) - 1 AS next_position "
        "FROM album_assets WHERE album_id = $1 ) UPDATE album_assets member SET position = ordered.next_position "
        "FROM ordered WHERE member.album_id = $1 AND member.asset_id = ordered.asset_id",
        {album_id});
    if (!renumbered) return std::unexpected(renumbered.error());
    auto touched = (*tx)->execute("UPDATE albums SET updated_at = now() WHERE album_id = $1", {album_id});
    if (!touched) return std::unexpected(touched.error());
  }
  if (auto committed = tx->commit(); !committed) return std::unexpected(committed.error());
  return count_of(*deleted);
}

std::expected<std::vector<AlbumSummary>, DbError> list_albums(const ambrisa::db::Pool& pool, const Uuid& space_id) {
  return query_albums(pool, std::string(kAlbumList) + std::string(kAlbumOrder), {space_id});
}

// Finds the query anywhere in the title, ignoring case; an empty query matches every album of the
// space. The text is bound as $2 and joined to the wildcards by the server, so it never becomes
// part of the statement.
std::expected<std::vector<AlbumSummary>, DbError> search_albums(const ambrisa::db::Pool& pool, const Uuid& space_id,
                                                               std::string_view query, std::int64_t limit) {
  return query_albums(pool,
                      std::string(kAlbumList) + " AND ($2 = '' OR album.title ILIKE '%' || $2 || '%')" +
                          std::string(kAlbumOrder) + " LIMIT $3",
                      {space_id, std::string(query), limit});
}

// Returns up to limit visible members that follow the asset given as after, or the first ones
// without it. The cursor is a place in the order rather than a row count, so members added or
// removed before it don't shift the next page. An album outside the space gives an empty page, not
// an error.
std::expected<std::vector<AssetSummary>, DbError> album_asset_page(const ambrisa::db::Pool& pool, const Uuid& space_id,
                                                                   const Uuid& album_id,
                                                                   const std::optional<Uuid>& after,
                                                                   std::uint16_t limit) {
  if (limit == 0 || limit > kMaxBatch) return std::unexpected(DbError(DbErrorCode::InvalidPageSize));
  QueryBuilder query;
  query.push(asset_summary_select())
      .push(
          "FROM albums album JOIN album_assets member ON member.album_id = album.album_id JOIN "
          "library_presentation_assets a ON a.asset_id = member.asset_id JOIN asset_metadata m ON m.asset_id = "
          "a.asset_id WHERE album.space_id = ")
      .bind(space_id)
      .push(" AND album.album_id = ")
      .bind(album_id)
      .push(
          " AND a.trashed_at IS NULL AND EXISTS (SELECT 1 FROM asset_sources source JOIN library_files file ON "
          "file.library_id = source.library_id AND file.relative_path = source.relative_path WHERE source.asset_id = "
          "a.asset_id AND file.state <> 'missing')");
  // Compares position and asset_id together, in the same order as the ORDER BY below; the two must
  // stay alike or pages would skip or repeat members. A cursor asset that is no longer in the
  // album makes the comparison NULL, which gives an empty page.
  if (after) {
    // The cursor is looked up among every member, so a member trashed since still continues the paging.
    query.push(" AND (member.position, member.asset_id) > (SELECT cursor.position, cursor.asset_id FROM album_assets "
               "cursor WHERE cursor.album_id = album.album_id AND cursor.asset_id = ")
        .bind(*after)
        .push(")");
  }
  query.push(" ORDER BY member.position, member.asset_id LIMIT ").bind(static_cast<std::int64_t>(limit));
  return run_asset_summaries(pool, query);
}

// Moves an asset one step by swapping positions with its nearest neighbour. False means it is
// already first or last; a direction other than "later" or "earlier" is an error. The neighbour is
// looked for among all members, including those the views hide.
std::expected<bool, DbError> move_album_member(const ambrisa::db::Pool& pool, const Uuid& space_id,
                                               const Uuid& album_id, const Uuid& asset_id,
                                               std::string_view direction) {
  // Holds one of two fixed SQL fragments, so the caller's direction text itself never reaches the
  // statement. The sort order makes LIMIT 1 pick the nearest position: from 1 among 0,1,4, "later"
  // finds 4, so gaps don't matter.
  std::string_view neighbour;
  if (direction == "later") {
    neighbour = "neighbor.position > $2 ORDER BY neighbor.position ASC";
  } else if (direction == "earlier") {
    neighbour = "neighbor.position < $2 ORDER BY neighbor.position DESC";
  } else {
    return std::unexpected(DbError(DbErrorCode::InvalidAlbumMove));
  }
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto tx = Transaction::begin(**conn);
  if (!tx) return std::unexpected(tx.error());
  // FOR UPDATE locks both the album row and the member row, so moves and adds on the same album
  // wait for each other and the position read here stays valid until the swap.
  auto member = (*tx)->query(
      "SELECT member.position FROM albums album JOIN album_assets member ON member.album_id = album.album_id WHERE "
      "album.space_id = $1 AND album.album_id = $2 AND member.asset_id = $3 FOR UPDATE",
      {space_id, album_id, asset_id});
  if (!member) return std::unexpected(member.error());
  if (member->empty()) return std::unexpected(DbError(DbErrorCode::AlbumAssetNotFound));
  auto own = (*member)[0].get<std::int64_t>("position");
  if (!own) return std::unexpected(own.error());
  // Only the parameters the statement refers to are bound: an unreferenced one
  // has no type PostgreSQL could infer.
  auto found = (*tx)->query("SELECT neighbor.asset_id, neighbor.position FROM album_assets neighbor WHERE "
                            "neighbor.album_id = $1 AND " +
                                std::string(neighbour) + " LIMIT 1 FOR UPDATE",
                            {album_id, *own});
  if (!found) return std::unexpected(found.error());
  if (found->empty()) return false;  // already at that end; the transaction rolls back
  auto other = (*found)[0].get<Uuid>("asset_id");
  if (!other) return std::unexpected(other.error());
  auto other_position = (*found)[0].get<std::int64_t>("position");
  if (!other_position) return std::unexpected(other_position.error());
  // Writes both positions in one statement: the moved asset ($2) takes the neighbour's position
  // ($4) and the neighbour takes the old one ($5). With 1 and 4 they end as 4 and 1, and no other
  // member changes.
  auto swapped = (*tx)->execute(
      "UPDATE album_assets SET position = CASE WHEN asset_id = $2 THEN $4 ELSE $5 END WHERE album_id = $1 AND "
      "asset_id IN ($2, $3)",
      {album_id, asset_id, *other, *other_position, *own});
  if (!swapped) return std::unexpected(swapped.error());
  auto touched = (*tx)->execute("UPDATE albums SET updated_at = now() WHERE album_id = $1", {album_id});
  if (!touched) return std::unexpected(touched.error());
  if (auto committed = tx->commit(); !committed) return std::unexpected(committed.error());
  return true;
}

}  // namespace ambrisa::db::catalog
