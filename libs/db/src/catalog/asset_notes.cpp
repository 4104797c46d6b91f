/*
 * Stores and reads what users write about an asset: comments, and an override of creator and
 * rights. Texts are checked and trimmed before a connection is taken, so bad input never reaches
 * the database. The statements reach the asset through its space id, which makes an asset of
 * another space look the same as one that does not exist. Adding a comment or setting an override
 * reports such an asset as an error, whereas updating a comment or fetching an override returns an
 * empty optional.
 */
#include "ambrisa/db/catalog/asset_notes.hpp"

#include "ambrisa/db/catalog/review_texts.hpp"

namespace ambrisa::db::catalog {
namespace {

using platform::Uuid;

constexpr std::size_t kMaxCommentChars = 10000;
constexpr std::size_t kMaxCreatorChars = 300;
constexpr std::size_t kMaxRightsChars = 2000;

// Serves the list, insert and update statements, which must therefore return these five column
// names. When several columns fail to read, the first in this order is reported.
std::expected<AssetComment, DbError> read_asset_comment_row(const Row& row) {
  AssetComment comment;
  auto id = row.get<Uuid>("comment_id");
  auto asset = row.get<Uuid>("asset_id");
  auto body = row.get<std::string>("body");
  auto created = row.get<Timestamp>("created_at");
  auto updated = row.get<Timestamp>("updated_at");
  if (!id) return std::unexpected(id.error());
  if (!asset) return std::unexpected(asset.error());
  if (!body) return std::unexpected(body.error());
  if (!created) return std::unexpected(created.error());
  if (!updated) return std::unexpected(updated.error());
  return AssetComment{*id, *asset, std::move(*body), *created, *updated};
}

std::expected<std::string, DbError> comment_body(std::string_view body) {
  // The length limit applies in trimmed_text_within, and a text that is blank after trimming is
  // refused as well. The trimmed form is what gets stored.
  auto trimmed = trimmed_text_within(body, kMaxCommentChars, false);
  if (!trimmed || trimmed->empty()) return std::unexpected(DbError(DbErrorCode::InvalidComment));
  return std::move(*trimmed);
}

// Trimmed, blank as none; too long or with a control character fails.
std::expected<std::optional<std::string>, DbError> override_text(const std::optional<std::string>& text,
                                                                 std::size_t limit) {
  // Two layers of result: the outer one carries an error, the inner one says whether there is a
  // text. A missing text and one of only spaces both end as none, which set_asset_rights_override
  // takes as a value to clear.
  if (!text) return std::optional<std::string>{};
  auto trimmed = trimmed_text_within(*text, limit, true);
  if (!trimmed) return std::unexpected(DbError(DbErrorCode::InvalidAssetRightsOverride));
  if (trimmed->empty()) return std::optional<std::string>{};
  return std::optional<std::string>(std::move(*trimmed));
}

}  // namespace

std::expected<std::vector<AssetComment>, DbError> list_asset_comments(const Pool& pool, const Uuid& space_id,
                                                                      const Uuid& asset_id) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  // The comment id breaks ties between equal creation times, so the order stays the same from call
  // to call. An unknown asset gives an empty list, not an error.
  auto rows = (*conn)->query(
      "SELECT comment.comment_id, comment.asset_id, comment.body, comment.created_at, comment.updated_at FROM "
      "asset_comments comment JOIN assets asset ON asset.asset_id = comment.asset_id WHERE asset.space_id = $1 AND "
      "comment.asset_id = $2 ORDER BY comment.created_at, comment.comment_id",
      {space_id, asset_id});
  if (!rows) return std::unexpected(rows.error());
  return read_rows<AssetComment>(*rows, read_asset_comment_row);
}

std::expected<AssetComment, DbError> add_asset_comment(const Pool& pool, const Uuid& space_id, const Uuid& asset_id,
                                                       std::string_view body) {
  auto text = comment_body(body);
  if (!text) return std::unexpected(text.error());
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  // Selecting from assets ties the insert to the space in a single statement: if the asset is not
  // there, no row is inserted, nothing is returned, and that becomes AssetNotFound.
  auto row = (*conn)->query_optional(
      "INSERT INTO asset_comments (comment_id, asset_id, body) SELECT $3, asset_id, $4 FROM assets WHERE space_id = "
      "$1 AND asset_id = $2 RETURNING comment_id, asset_id, body, created_at, updated_at",
      {space_id, asset_id, Uuid::random_v4(), *text});
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(DbError(DbErrorCode::AssetNotFound));
  return read_asset_comment_row(**row);
}

std::expected<std::optional<AssetComment>, DbError> update_asset_comment(const Pool& pool, const Uuid& space_id,
                                                                         const Uuid& comment_id,
                                                                         std::string_view body) {
  auto text = comment_body(body);
  if (!text) return std::unexpected(text.error());
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  // The join to assets checks the space, since the update is given only the comment id. No match
  // changes nothing and returns an empty optional.
  auto row = (*conn)->query_optional(
      "UPDATE asset_comments comment SET body = $3, updated_at = now() FROM assets asset WHERE asset.asset_id = "
      "comment.asset_id AND asset.space_id = $1 AND comment.comment_id = $2 RETURNING comment.comment_id, "
      "comment.asset_id, comment.body, comment.created_at, comment.updated_at",
      {space_id, comment_id, *text});
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<AssetComment>{};
  auto comment = read_asset_comment_row(**row);
  if (!comment) return std::unexpected(comment.error());
  return std::optional<AssetComment>(std::move(*comment));
}

std::expected<std::optional<AssetRightsOverride>, DbError> fetch_asset_rights_override(const Pool& pool,
                                                                                       const Uuid& space_id,
                                                                                       const Uuid& asset_id) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto row = (*conn)->query_optional(
      "SELECT rights_override.creator, rights_override.rights, rights_override.updated_at FROM "
      "asset_rights_overrides rights_override JOIN assets asset ON asset.asset_id = rights_override.asset_id WHERE "
      "asset.space_id = $1 AND asset.asset_id = $2",
      {space_id, asset_id});
  if (!row) return std::unexpected(row.error());
  // No row means no override. A row may still hold null for creator or rights, which is passed on
  // as none in that field.
  if (!*row) return std::optional<AssetRightsOverride>{};
  auto creator = (*row)->get<std::optional<std::string>>("creator");
  auto rights = (*row)->get<std::optional<std::string>>("rights");
  auto updated = (*row)->get<Timestamp>("updated_at");
  if (!creator) return std::unexpected(creator.error());
  if (!rights) return std::unexpected(rights.error());
  if (!updated) return std::unexpected(updated.error());
  return std::optional<AssetRightsOverride>(AssetRightsOverride{std::move(*creator), std::move(*rights), *updated});
}

std::expected<std::optional<AssetRightsOverride>, DbError> set_asset_rights_override(
    const Pool& pool, const Uuid& space_id, const Uuid& asset_id, const std::optional<std::string>& creator,
    const std::optional<std::string>& rights) {
  // Both texts are checked before anything is written, so a bad rights text does not leave a new
  // creator behind.
  auto creator_text = override_text(creator, kMaxCreatorChars);
  if (!creator_text) return std::unexpected(creator_text.error());
  auto rights_text = override_text(rights, kMaxRightsChars);
  if (!rights_text) return std::unexpected(rights_text.error());
  {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(conn.error());
    // Looks for the asset first, because a delete that hits no row would not tell a missing asset
    // from one without an override.
    auto found = (*conn)->query_optional("SELECT 1 AS found FROM assets WHERE space_id = $1 AND asset_id = $2",
                                         {space_id, asset_id});
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::unexpected(DbError(DbErrorCode::AssetNotFound));
    // With neither text left the row is removed instead of being kept with two nulls. Deleting
    // when there is no row also succeeds.
    if (!*creator_text && !*rights_text) {
      auto deleted = (*conn)->execute(
          "DELETE FROM asset_rights_overrides rights_override USING assets asset WHERE asset.asset_id = "
          "rights_override.asset_id AND asset.space_id = $1 AND rights_override.asset_id = $2",
          {space_id, asset_id});
      if (!deleted) return std::unexpected(deleted.error());
      return std::optional<AssetRightsOverride>{};
    }
    // The space is bound here too: the asset check above is a statement of its own.
    auto written = (*conn)->execute(
        "INSERT INTO asset_rights_overrides (asset_id, creator, rights) SELECT asset_id, $3, $4 FROM assets WHERE "
        "space_id = $1 AND asset_id = $2 ON CONFLICT (asset_id) DO UPDATE SET creator = EXCLUDED.creator, rights = "
        "EXCLUDED.rights, updated_at = now()",
        {space_id, asset_id, *creator_text, *rights_text});
    if (!written) return std::unexpected(written.error());
  }
  // Reads the row back to return the stored updated_at. The block above has ended by now, so its
  // connection is released before this call acquires another.
  return fetch_asset_rights_override(pool, space_id, asset_id);
}

}  // namespace ambrisa::db::catalog
