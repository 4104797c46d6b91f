/*
 * Lists, creates and deletes named snapshots that mark one revision of an asset's edit document. A
 * snapshot row points at a document rather than an asset, so each query goes through the document
 * table to match the asset and the space. Creating validates the name first, then lets a single
 * INSERT ... SELECT test the document's state and copy its revision and source hash. The outcome
 * of that statement is turned into separate errors for a name already in use and for a document
 * that has moved on.
 */
#include "ambrisa/db/catalog/edit_snapshots.hpp"

#include "ambrisa/platform/utf8.hpp"

namespace ambrisa::db::catalog {
namespace {

// Not blank after trimming, at most 120 characters, no C0 or C1 control.
bool valid_snapshot_name(std::string_view trimmed) {
  // The limit counts code points, not bytes, so names in scripts with multi-byte characters get
  // the same room.
  if (trimmed.empty() || platform::utf8_code_point_count(trimmed) > 120) return false;
  // The scan goes byte by byte. Bytes of multi-byte UTF-8 characters are 0x80 or above, so the
  // first test can only hit real ASCII controls.
  for (std::size_t i = 0; i < trimmed.size(); ++i) {
    const auto byte = static_cast<unsigned char>(trimmed[i]);
    if (byte < 0x20 || byte == 0x7F) return false;
    // U+0080 to U+009F are encoded as C2 80 to C2 9F.
    if (byte == 0xC2 && i + 1 < trimmed.size()) {
      // The second byte decides: U+0085 is C2 85 and is refused, while the no-break space U+00A0
      // is C2 A0 and passes.
      const auto next = static_cast<unsigned char>(trimmed[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;
    }
  }
  return true;
}

}  // namespace

std::expected<EditSnapshot, DbError> read_edit_snapshot_row(const Row& row) {
  RowReader r(row);
  EditSnapshot snapshot{
      .snapshot_id = r.get<platform::Uuid>("snapshot_id"),
      .name = r.get<std::string>("name"),
      .revision = r.get<std::int64_t>("revision"),
      .created_at = r.get<Timestamp>("created_at"),
  };
  if (!r.ok()) return std::unexpected(r.error());
  return snapshot;
}

std::expected<std::vector<EditSnapshot>, DbError> list_edit_snapshots(const Pool& pool, const platform::Uuid& space_id,
                                                                      const platform::Uuid& asset_id) {
  auto connection = pool.acquire();
  if (!connection) return std::unexpected(connection.error());
  // Newest snapshots come first, with snapshot_id settling equal times. The space is matched on
  // both the snapshot and its document.
  auto rows = (*connection)->query(
      "SELECT s.snapshot_id, s.name, s.revision, s.created_at FROM zevir_edit_snapshots s JOIN zevir_edit_documents d "
      "ON d.document_id = s.document_id WHERE s.space_id = $1 AND d.space_id = $1 AND d.asset_id = $2 ORDER BY "
      "s.created_at DESC, s.snapshot_id",
      {space_id, asset_id});
  if (!rows) return std::unexpected(rows.error());
  return read_rows<EditSnapshot>(*rows, read_edit_snapshot_row);
}

std::expected<EditSnapshot, DbError> create_edit_snapshot(const Pool& pool, const platform::Uuid& space_id,
                                                          const platform::Uuid& asset_id,
                                                          std::int64_t expected_revision, std::string_view name) {
  const auto trimmed = platform::trim_unicode_whitespace(name);
  // A blank or overlong name, a control character or a revision below 1 is refused before a
  // connection is taken.
  if (!valid_snapshot_name(trimmed) || expected_revision < 1) {
    return std::unexpected(DbError(DbErrorCode::InvalidEditSnapshot));
  }
  auto connection = pool.acquire();
  if (!connection) return std::unexpected(connection.error());
  // The revision check and the insert are one statement: no snapshot can
  // mark a revision other than the one the user saw.
  auto row = (*connection)->query_optional(
      "INSERT INTO zevir_edit_snapshots (snapshot_id, space_id, document_id, revision, source_blob_hash, name) SELECT "
      "$1, $2, d.document_id, d.revision, d.source_blob_hash, $5 FROM zevir_edit_documents d JOIN assets a ON "
      "a.asset_id = d.asset_id AND a.space_id = d.space_id AND a.original_blob_hash = d.source_blob_hash WHERE "
      "d.space_id = $2 AND d.asset_id = $3 AND d.revision = $4 AND d.engine = 'rezederu' RETURNING snapshot_id, name, "
      "revision, created_at",
      {platform::Uuid::random_v4(), space_id, asset_id, expected_revision, trimmed});
  if (!row) {
    // SQLSTATE 23505 is PostgreSQL's unique violation, reported here as a name conflict. Other
    // database errors pass through unchanged.
    if (row.error().sqlstate() == "23505") return std::unexpected(DbError(DbErrorCode::EditSnapshotNameConflict));
    return std::unexpected(row.error());
  }
  // No inserted row means the SELECT matched nothing: the document is absent, its revision or
  // engine differs, or the asset's original no longer has the hash the document was made from. The
  // caller gets one conflict error for all of these.
  if (!*row) return std::unexpected(DbError(DbErrorCode::EditSnapshotConflict));
  return read_edit_snapshot_row(**row);
}

std::expected<void, DbError> delete_edit_snapshot(const Pool& pool, const platform::Uuid& space_id,
                                                  const platform::Uuid& asset_id, const platform::Uuid& snapshot_id) {
  auto connection = pool.acquire();
  if (!connection) return std::unexpected(connection.error());
  // The asset is part of the condition, so a valid snapshot id paired with the wrong asset or
  // space deletes nothing.
  auto deleted = (*connection)->execute(
      "DELETE FROM zevir_edit_snapshots s USING zevir_edit_documents d WHERE s.document_id = d.document_id AND "
      "s.snapshot_id = $1 AND s.space_id = $2 AND d.space_id = $2 AND d.asset_id = $3",
      {snapshot_id, space_id, asset_id});
  if (!deleted) return std::unexpected(deleted.error());
  // Deleting the same snapshot twice therefore succeeds once and then reports not found.
  if (*deleted == 0) return std::unexpected(DbError(DbErrorCode::EditSnapshotNotFound));
  return {};
}

}  // namespace ambrisa::db::catalog
