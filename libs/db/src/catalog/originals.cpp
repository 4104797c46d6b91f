/*
 * Reads what is needed to find and serve an asset's original: its hash and media kind, the files
 * on disk that hold it, the library a path belongs to, and its rating state. The source queries
 * are put together from shared SQL pieces, so the variants differ only in their conditions, and
 * they share one row decoder. Lookups of a single record tell three results apart: an error, an
 * empty optional when nothing matches, and a value. Stored hashes and enumerated strings are
 * checked while decoding, so a bad row becomes an error.
 */
#include "ambrisa/db/catalog/originals.hpp"

namespace ambrisa::db::catalog {
namespace {

// The text stops inside the WHERE clause so that further " AND ..." conditions can follow, and $1
// is the asset id in each variant. The inner joins mean that an asset without an asset_metadata
// row yields no sources at all.
constexpr std::string_view kSourcesHead =
    "SELECT source_root.root_path, source.relative_path, metadata.mime_type, asset.original_blob_hash, "
    "file.observed_byte_length, file.observed_modified_unix_nanos FROM assets asset JOIN asset_metadata metadata "
    "ON metadata.asset_id = asset.asset_id JOIN asset_sources source ON source.asset_id = asset.asset_id JOIN "
    "managed_libraries source_root ON source_root.library_id = source.library_id JOIN library_files file ON "
    "file.library_id = source.library_id AND file.relative_path = source.relative_path WHERE asset.asset_id = $1 "
    "AND file.state <> 'missing'";
// The leading space matters, because the pieces are joined with nothing between them.
constexpr std::string_view kNotTrashed = " AND asset.trashed_at IS NULL";
// Has to come last, after any added condition. It also gives the sources a repeatable order.
constexpr std::string_view kSourcesOrder = " ORDER BY source_root.root_path, source.relative_path";

// The SQL passed in must select space_id, original_blob_hash and media_kind, since the decoder
// reads them by name.
std::expected<std::optional<AssetOriginal>, DbError> read_original(const Pool& pool, std::string_view sql,
                                                                   const Params& params) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto row = (*conn)->query_optional(sql, params);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<AssetOriginal>{};
  RowReader r(**row);
  AssetOriginal original;
  original.space_id = r.get<Uuid>("space_id");
  std::string hash = r.get<std::string>("original_blob_hash");
  // Checked before parsing, so that a failed read does not show up as an invalid hash. The same is
  // done for the media kind below.
  if (!r.ok()) return std::unexpected(r.error());
  auto parsed_hash = parse_blob_hash(hash);
  if (!parsed_hash) return std::unexpected(parsed_hash.error());
  original.original_blob_hash = std::move(*parsed_hash);
  std::string kind = r.get<std::string>("media_kind");
  if (!r.ok()) return std::unexpected(r.error());
  auto parsed_kind = media_kind_from_db(kind);
  if (!parsed_kind) return std::unexpected(parsed_kind.error());
  original.media_kind = *parsed_kind;
  return std::optional<AssetOriginal>{std::move(original)};
}

// The SQL must return the columns that decode_asset_source_file_row reads. No matching row is an
// empty list and not an error.
std::expected<std::vector<AssetSourceFile>, DbError> read_sources(const Pool& pool, const std::string& sql,
                                                                  const Params& params) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto rows = (*conn)->query(sql, params);
  if (!rows) return std::unexpected(rows.error());
  return read_rows<AssetSourceFile>(*rows, decode_asset_source_file_row);
}

}  // namespace

std::expected<AssetSourceFile, DbError> decode_asset_source_file_row(const Row& row) {
  RowReader r(row);
  AssetSourceFile file;
  file.root_path = r.get<std::string>("root_path");
  file.relative_path = r.get<std::string>("relative_path");
  file.mime_type = r.get<std::string>("mime_type");
  std::string hash = r.get<std::string>("original_blob_hash");
  // The first check guards the hash parse; the second, after the two numeric reads, covers the
  // columns read later.
  if (!r.ok()) return std::unexpected(r.error());
  auto parsed = parse_blob_hash(hash);
  if (!parsed) return std::unexpected(parsed.error());
  file.original_blob_hash = std::move(*parsed);
  file.observed_byte_length = r.get<std::int64_t>("observed_byte_length");
  file.observed_modified_unix_nanos = r.get<std::int64_t>("observed_modified_unix_nanos");
  if (!r.ok()) return std::unexpected(r.error());
  return file;
}

// Looks the asset up by id alone, in whatever space it is; the returned space_id tells the caller
// which one.
std::expected<std::optional<AssetOriginal>, DbError> fetch_asset_original(const Pool& pool, const Uuid& asset_id) {
  return read_original(pool, "SELECT space_id, original_blob_hash, media_kind FROM assets WHERE asset_id = $1",
                       {asset_id});
}

// An asset that belongs to another space gives the same empty result as one that does not exist.
std::expected<std::optional<AssetOriginal>, DbError> fetch_asset_original(const Pool& pool, const Uuid& space_id,
                                                                          const Uuid& asset_id) {
  return read_original(pool,
                       "SELECT space_id, original_blob_hash, media_kind FROM assets WHERE asset_id = $1 AND "
                       "space_id = $2",
                       {asset_id, space_id});
}

// Finds the asset in the space that already has this original. Trashed assets are found too,
// because the query does not look at trashed_at.
std::expected<std::optional<Uuid>, DbError> fetch_space_asset_for_original_blob(const Pool& pool, const Uuid& space_id,
                                                                                 const BlobHash& blob) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto row = (*conn)->query_optional("SELECT asset_id FROM assets WHERE space_id = $1 AND original_blob_hash = $2",
                                     {space_id, blob.hex});
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<Uuid>{};
  auto id = (*row)->get<Uuid>("asset_id");
  if (!id) return std::unexpected(id.error());
  return std::optional<Uuid>{*id};
}

// A trashed asset gives an empty list, just like an asset whose source files are all marked
// missing.
std::expected<std::vector<AssetSourceFile>, DbError> fetch_asset_original_sources(const Pool& pool,
                                                                                  const Uuid& asset_id) {
  return read_sources(pool, std::string(kSourcesHead) + std::string(kNotTrashed) + std::string(kSourcesOrder),
                      {asset_id});
}

// The space condition goes between the trash filter and the ORDER BY, and its $2 matches the
// second parameter. An asset of another space therefore gives an empty list.
std::expected<std::vector<AssetSourceFile>, DbError> fetch_asset_original_sources(const Pool& pool,
                                                                                  const Uuid& space_id,
                                                                                  const Uuid& asset_id) {
  return read_sources(pool,
                      std::string(kSourcesHead) + std::string(kNotTrashed) + " AND asset.space_id = $2" +
                          std::string(kSourcesOrder),
                      {asset_id, space_id});
}

// Leaves out the trash filter, so the sources of a trashed asset are still listed; files marked
// missing remain excluded.
std::expected<std::vector<AssetSourceFile>, DbError> fetch_backup_original_sources(const Pool& pool,
                                                                                   const Uuid& asset_id) {
  return read_sources(pool, std::string(kSourcesHead) + std::string(kSourcesOrder), {asset_id});
}

// Gives the library only when exactly one source of the asset has this relative path. If two
// libraries both hold "2024/a.jpg" for it, two rows come back and the result is empty, the same as
// for no match.
std::expected<std::optional<Uuid>, DbError> fetch_asset_source_library(const Pool& pool, const Uuid& asset_id,
                                                                       const Uuid& space_id,
                                                                       const std::string& relative_path) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto rows = (*conn)->query(
      "SELECT source.library_id FROM asset_sources source JOIN assets asset ON asset.asset_id = source.asset_id "
      "WHERE asset.asset_id = $1 AND asset.space_id = $2 AND source.relative_path = $3",
      {asset_id, space_id, relative_path});
  if (!rows) return std::unexpected(rows.error());
  // Two sources binding the same path to the asset name no single source.
  if (rows->size() != 1) return std::optional<Uuid>{};
  auto library_id = (*rows)[0].get<Uuid>("library_id");
  if (!library_id) return std::unexpected(library_id.error());
  return std::optional<Uuid>{*library_id};
}

// Returns an empty optional when the asset is not in the space, and an error when a stored value
// is outside what this code accepts.
std::expected<std::optional<AssetReviewState>, DbError> fetch_asset_review_state(const Pool& pool,
                                                                                 const Uuid& space_id,
                                                                                 const Uuid& asset_id) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto row = (*conn)->query_optional(
      "SELECT rating, pick_state, color_label FROM assets WHERE space_id = $1 AND asset_id = $2",
      {space_id, asset_id});
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<AssetReviewState>{};
  RowReader r(**row);
  std::int16_t rating = r.get<std::int16_t>("rating");
  if (!r.ok()) return std::unexpected(r.error());
  // Has to run before the cast to eight bits, which would silently wrap: 300 would become 44.
  if (rating < 0 || rating > 255) return std::unexpected(DbError(DbErrorCode::InvalidRating));
  AssetReviewState state;
  state.rating = static_cast<std::uint8_t>(rating);
  state.pick_state = r.get<std::string>("pick_state");
  if (!r.ok()) return std::unexpected(r.error());
  // Only these three stored strings are accepted; the error carries the value that was found.
  if (state.pick_state != "unflagged" && state.pick_state != "picked" && state.pick_state != "rejected") {
    return std::unexpected(DbError(DbErrorCode::InvalidPickState, state.pick_state));
  }
  state.color_label = r.get<std::string>("color_label");
  if (!r.ok()) return std::unexpected(r.error());
  return std::optional<AssetReviewState>{std::move(state)};
}

}  // namespace ambrisa::db::catalog
