/*
 * Records the exported outputs of edit documents and reads them back. Recording runs in one
 * transaction: it locks the artifact id, checks the asset and document the output claims to come
 * from, stores the blob and the artifact, then compares the stored row with the request, so a
 * repeated identical request succeeds and a conflicting one fails. The last step before the commit
 * revokes other active artifacts at the same cache path. The reads share one column list and one
 * row decoder, which must be changed together.
 */
#include "ambrisa/db/catalog/edit_artifacts.hpp"

#include <array>
#include <limits>
#include <utility>

#include "ambrisa/db/connection.hpp"
#include "ambrisa/platform/utf8.hpp"

namespace ambrisa::db::catalog {
namespace {

// Ends in a space so that a WHERE clause can be appended directly. The space id is not among the
// columns, so a decoded artifact cannot show which space it belongs to; each query has to filter
// on space_id itself.
constexpr std::string_view kArtifactColumns =
    "SELECT artifact_id, document_id, asset_id, source_blob_hash, output_blob_hash, recipe_hash, revision, "
    "artifact_kind, mime_type, width, height, cache_path, byte_length, state, created_at FROM zevir_edit_artifacts ";

// Matched exactly, case included. Keep the array size equal to the number of entries: a larger
// size would add empty entries, and an empty mime type would then match.
constexpr std::array<std::string_view, 6> kMimeTypes{"image/png",  "image/jpeg",        "image/tiff",
                                                     "image/avif", "image/x-exr",       "image/x-adobe-dng"};

DbError invalid_artifact() { return DbError(DbErrorCode::InvalidEditArtifact); }

// Takes upper-case digits too, because the recipe hash is folded to lower case before it is
// stored.
bool hex_64(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// Shifts only the bytes 'A' to 'Z', independent of locale: 'C' is 2 past 'A' and becomes 'c',
// while digits and other bytes stay as they are.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Checks that need no database. Revision, width and height must be at least 1, but a byte length
// of 0 is allowed. Trimming serves only to refuse a blank cache path; the path is stored
// untrimmed. The upper bound on the dimensions is tested by record_edit_artifact.
bool valid_request(const NewEditArtifact& request) {
  bool known_mime = false;
  for (auto mime : kMimeTypes) known_mime = known_mime || request.mime_type == mime;
  return request.artifact_kind == "export" && known_mime &&
         !platform::trim_unicode_whitespace(request.cache_path).empty() && hex_64(request.recipe_hash) &&
         request.revision > 0 && request.width > 0 && request.height > 0 && request.byte_length >= 0;
}

// Decides whether the row found under an id is the one requested. The recipe is passed separately
// because the stored hash is lower case and the request's may not be. The state must be 'active',
// so repeating a request whose artifact has since been revoked does not count as the same.
bool same_content(const EditArtifact& stored, const NewEditArtifact& request, const std::string& recipe) {
  return stored.document_id == request.document_id && stored.asset_id == request.asset_id &&
         stored.source_blob == request.source_blob && stored.output_blob == request.output_blob &&
         stored.recipe_hash == recipe && stored.revision == request.revision &&
         stored.artifact_kind == request.artifact_kind && stored.mime_type == request.mime_type &&
         stored.width == request.width && stored.height == request.height &&
         stored.cache_path == request.cache_path && stored.byte_length == request.byte_length &&
         stored.state == "active";
}

// A transaction-level advisory lock on the artifact id's text form.
std::expected<void, DbError> lock_artifact(Connection& connection, const platform::Uuid& artifact_id) {
  // The lock works before any row with this id exists, when a row lock would have nothing to hold.
  // The id is hashed to a 64-bit key; two ids that share a key merely wait for each other. There
  // is no unlock call, since the lock ends with the transaction.
  auto locked = connection.query("SELECT pg_advisory_xact_lock(hashtextextended($1, 0))", {artifact_id.to_string()});
  if (!locked) return std::unexpected(locked.error());
  return {};
}

// Keeps a failed read apart from a missing row, which is an empty optional. An artifact that
// exists in another space also reads as missing.
std::expected<std::optional<EditArtifact>, DbError> select_artifact(Connection& connection,
                                                                    const platform::Uuid& space_id,
                                                                    const platform::Uuid& artifact_id) {
  auto row = connection.query_optional(std::string(kArtifactColumns) + "WHERE artifact_id = $1 AND space_id = $2",
                                       {artifact_id, space_id});
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<EditArtifact>{};
  auto artifact = read_edit_artifact_row(**row);
  if (!artifact) return std::unexpected(artifact.error());
  return std::optional<EditArtifact>{std::move(*artifact)};
}

// The column is a signed 32-bit integer. A negative value is refused before the cast, which would
// turn -1 into 4294967295.
std::expected<std::uint32_t, DbError> dimension(RowReader& r, std::string_view column) {
  const auto value = r.get<std::int32_t>(column);
  if (!r.ok()) return std::unexpected(r.error());
  if (value < 0) return std::unexpected(invalid_artifact());
  return static_cast<std::uint32_t>(value);
}

}  // namespace

// The hashes and dimensions come first because each needs its own conversion and can fail with its
// own error. The remaining columns are read inside the initializer.
std::expected<EditArtifact, DbError> read_edit_artifact_row(const Row& row) {
  RowReader r(row);
  const auto source = r.get<std::string>("source_blob_hash");
  const auto output = r.get<std::string>("output_blob_hash");
  // Tested before parsing, so that a failed column read is reported as such and not as a malformed
  // hash.
  if (!r.ok()) return std::unexpected(r.error());
  auto source_blob = parse_blob_hash(source);
  if (!source_blob) return std::unexpected(source_blob.error());
  auto output_blob = parse_blob_hash(output);
  if (!output_blob) return std::unexpected(output_blob.error());
  auto width = dimension(r, "width");
  if (!width) return std::unexpected(width.error());
  auto height = dimension(r, "height");
  if (!height) return std::unexpected(height.error());
  EditArtifact artifact{
      .artifact_id = r.get<platform::Uuid>("artifact_id"),
      .document_id = r.get<platform::Uuid>("document_id"),
      .asset_id = r.get<platform::Uuid>("asset_id"),
      .source_blob = std::move(*source_blob),
      .output_blob = std::move(*output_blob),
      .recipe_hash = r.get<std::string>("recipe_hash"),
      .revision = r.get<std::int64_t>("revision"),
      .artifact_kind = r.get<std::string>("artifact_kind"),
      .mime_type = r.get<std::string>("mime_type"),
      .width = *width,
      .height = *height,
      .cache_path = r.get<std::string>("cache_path"),
      .byte_length = r.get<std::int64_t>("byte_length"),
      .state = r.get<std::string>("state"),
      .created_at = r.get<Timestamp>("created_at"),
  };
  // One test covers the reads in the initializer, since the reader keeps a failure until asked.
  // Without it a partly filled artifact could be returned.
  if (!r.ok()) return std::unexpected(r.error());
  return artifact;
}

// Returns artifacts of every state, revoked ones included, newest first. Callers that want only
// current ones must look at the state.
std::expected<std::vector<EditArtifact>, DbError> list_edit_artifacts(const Pool& pool, const platform::Uuid& space_id,
                                                                      const platform::Uuid& asset_id) {
  auto connection = pool.acquire();
  if (!connection) return std::unexpected(connection.error());
  auto rows = (*connection)->query(
      std::string(kArtifactColumns) + "WHERE space_id = $1 AND asset_id = $2 ORDER BY created_at DESC",
      {space_id, asset_id});
  if (!rows) return std::unexpected(rows.error());
  return read_rows<EditArtifact>(*rows, read_edit_artifact_row);
}

std::expected<EditArtifact, DbError> record_edit_artifact(const Pool& pool, const platform::Uuid& space_id,
                                                          const NewEditArtifact& request) {
  if (!valid_request(request)) return std::unexpected(invalid_artifact());
  // The request holds unsigned dimensions but the columns are signed 32-bit: 2147483647 passes and
  // 2147483648 is refused. This keeps the casts in the INSERT from producing negative numbers.
  constexpr auto kMaxDimension = static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max());
  if (request.width > kMaxDimension || request.height > kMaxDimension) return std::unexpected(invalid_artifact());
  auto tx = pool.begin();
  if (!tx) return std::unexpected(tx.error());
  Connection& connection = tx->connection();
  // Taken before the other statements, so a second call with the same id waits for the first to
  // finish and then finds its row.
  if (auto locked = lock_artifact(connection, request.artifact_id); !locked) return std::unexpected(locked.error());

  auto asset = connection.query_optional("SELECT original_blob_hash FROM assets WHERE space_id = $1 AND asset_id = $2",
                                         {space_id, request.asset_id});
  if (!asset) return std::unexpected(asset.error());
  if (!*asset) return std::unexpected(DbError(DbErrorCode::EditDocumentAssetNotFound));
  auto original = (*asset)->get<std::string>("original_blob_hash");
  if (!original) return std::unexpected(original.error());
  // The output must derive from the asset's present original. The hashes are compared as text, so
  // a difference in case counts as a mismatch.
  if (*original != request.source_blob.hex) return std::unexpected(DbError(DbErrorCode::EditDocumentSourceMismatch));

  // The revision may lie behind the document's: a document at revision 7 accepts an artifact of
  // revision 5 but not of revision 8. An export thus remains recordable after further edits,
  // provided the source blob is unchanged.
  auto document = connection.query_one(
      "SELECT EXISTS (SELECT 1 FROM zevir_edit_documents WHERE document_id = $1 AND space_id = $2 AND asset_id = $3 "
      "AND source_blob_hash = $4 AND revision >= $5) AS found",
      {request.document_id, space_id, request.asset_id, request.source_blob.hex, request.revision});
  if (!document) return std::unexpected(document.error());
  auto found = document->get<bool>("found");
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::unexpected(DbError(DbErrorCode::EditArtifactDocumentNotFound));

  // The blob row is put in place before the artifact names it. COALESCE keeps a length already
  // stored and fills in only a null one: with 500 stored, a request saying 700 leaves 500.
  auto blob = connection.execute(
      "INSERT INTO blobs (blob_hash, byte_length) VALUES ($1, $2) ON CONFLICT (blob_hash) DO UPDATE SET byte_length = "
      "COALESCE(blobs.byte_length, EXCLUDED.byte_length)",
      {request.output_blob.hex, request.byte_length});
  if (!blob) return std::unexpected(blob.error());

  // Folded once and used both for the INSERT and for the comparison, so requests differing only in
  // the case of the recipe hash count as the same.
  const std::string recipe = ascii_lower(request.recipe_hash);
  // A conflict on the id leaves the earlier row untouched and is not an error here; the read that
  // follows decides whether that row fits the request.
  auto inserted = connection.execute(
      "INSERT INTO zevir_edit_artifacts (artifact_id, space_id, document_id, asset_id, source_blob_hash, "
      "output_blob_hash, recipe_hash, revision, artifact_kind, mime_type, width, height, cache_path, byte_length, "
      "state) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, 'active') ON CONFLICT "
      "(artifact_id) DO NOTHING",
      {request.artifact_id, space_id, request.document_id, request.asset_id, request.source_blob.hex,
       request.output_blob.hex, recipe, request.revision, request.artifact_kind, request.mime_type,
       static_cast<std::int32_t>(request.width), static_cast<std::int32_t>(request.height), request.cache_path,
       request.byte_length});
  if (!inserted) return std::unexpected(inserted.error());

  // Reads whichever row holds the id, new or earlier. Nothing is found when the id is already
  // taken in another space, because the conflict ignores spaces while this read filters on one.
  // That case and differing content both fail as an invalid artifact.
  auto stored = select_artifact(connection, space_id, request.artifact_id);
  if (!stored) return std::unexpected(stored.error());
  if (!*stored || !same_content(**stored, request, recipe)) return std::unexpected(invalid_artifact());

  // The recorded artifact takes over its cache path. If A is active at a path and B is recorded
  // there, B stays active and A becomes 'revoked'; repeating the request for A then fails in
  // same_content.
  auto revoked = connection.execute(
      "UPDATE zevir_edit_artifacts SET state = 'revoked' WHERE space_id = $1 AND cache_path = $2 AND artifact_id <> "
      "$3 AND state = 'active'",
      {space_id, request.cache_path, request.artifact_id});
  if (!revoked) return std::unexpected(revoked.error());
  if (auto committed = tx->commit(); !committed) return std::unexpected(committed.error());
  return std::move(**stored);
}

// Waits for a running record_edit_artifact on the same id, then reads the settled row. The lock is
// released by the commit before returning, so the caller gets a snapshot and holds no lock on it.
// Revoked artifacts are returned too.
std::expected<std::optional<EditArtifact>, DbError> fetch_edit_artifact_locked(const Pool& pool,
                                                                               const platform::Uuid& space_id,
                                                                               const platform::Uuid& artifact_id) {
  auto tx = pool.begin();
  if (!tx) return std::unexpected(tx.error());
  if (auto locked = lock_artifact(tx->connection(), artifact_id); !locked) return std::unexpected(locked.error());
  auto artifact = select_artifact(tx->connection(), space_id, artifact_id);
  if (!artifact) return std::unexpected(artifact.error());
  if (auto committed = tx->commit(); !committed) return std::unexpected(committed.error());
  return artifact;
}

}  // namespace ambrisa::db::catalog
