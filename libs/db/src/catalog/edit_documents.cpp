/*
 * Stores one edit document per asset and engine, with a numbered revision row for each save. A
 * batch save checks the whole list, sorts it by asset and runs write_edit_document for each entry
 * in one transaction, so either the entire batch is saved or none of it. Writers name the revision
 * they started from and are refused when the stored one differs. The asset row is locked before
 * the document row in both the write and the load for update, and new code should keep that order
 * to avoid deadlocks. Where a document has an active branch, its head moves with each save.
 */
#include "ambrisa/db/catalog/edit_documents.hpp"

#include <algorithm>
#include <limits>
#include <unordered_set>
#include <utility>

#include "ambrisa/platform/utf8.hpp"
#include "json_columns.hpp"

namespace ambrisa::db::catalog {
namespace {

// The trailing space lets callers append a WHERE clause. The column names must match those read by
// read_edit_document_row.
constexpr std::string_view kDocumentColumns =
    "SELECT document_id, asset_id, source_blob_hash, engine, engine_build, revision, operations FROM "
    "zevir_edit_documents ";

DbError invalid_document() { return DbError(DbErrorCode::InvalidEditDocument); }

// Lets ids serve as keys in an unordered set. Each byte is folded in as hash * 131 + byte, so
// bytes 1 and 2 give 1 and then 133. Unsigned overflow simply wraps, and ids with equal hashes are
// still told apart by comparison.
struct UuidHash {
  std::size_t operator()(const platform::Uuid& id) const {
    std::size_t hash = 0;
    for (auto byte : id.bytes()) hash = hash * 131 + byte;
    return hash;
  }
};

// The build must not be blank, and its limit of 120 counts the bytes of the untrimmed text, which
// is what gets stored. An expected revision of 0 stands for a document that does not exist yet.
// Operations may be an empty array, but no other JSON type.
bool valid_write(const EditDocumentWrite& write) {
  const auto build = platform::trim_unicode_whitespace(write.engine_build);
  return write.engine == kEditEngine && !build.empty() && write.engine_build.size() <= 120 &&
         write.expected_revision >= 0 && write.operations.is_array();
}

// The whole list before any statement: size, each write, no asset or document twice.
std::expected<void, DbError> validate_batch(const std::vector<EditDocumentWrite>& writes) {
  // An empty batch is an error, not a save that does nothing.
  if (writes.empty() || writes.size() > kMaxEditBatch) return std::unexpected(invalid_document());
  std::unordered_set<platform::Uuid, UuidHash> assets;
  std::unordered_set<platform::Uuid, UuidHash> documents;
  assets.reserve(writes.size());
  documents.reserve(writes.size());
  for (const auto& write : writes) {
    if (!valid_write(write)) return std::unexpected(invalid_document());
    // insert reports false for an id already seen. A second write to the same asset would meet the
    // revision made by the first one in the batch, so repeats are refused before anything is
    // written.
    if (!assets.insert(write.asset_id).second) return std::unexpected(invalid_document());
    if (!documents.insert(write.document_id).second) return std::unexpected(invalid_document());
  }
  return {};
}

}  // namespace

// Converts to the signed type of the revision column. 9223372036854775807 passes; one more is
// refused, where a plain cast would come out negative.
std::expected<std::int64_t, DbError> catalog_edit_revision(std::uint64_t revision) {
  if (revision > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::unexpected(invalid_document());
  }
  return static_cast<std::int64_t>(revision);
}

// The source hash and the operations are handled apart from the other columns because both need
// parsing after the read. Operations stay empty until the parse succeeds, and a failure returns an
// error, never a half-filled document.
std::expected<EditDocumentRow, DbError> read_edit_document_row(const Row& row) {
  RowReader r(row);
  const auto source = r.get<std::string>("source_blob_hash");
  if (!r.ok()) return std::unexpected(r.error());
  auto blob = parse_blob_hash(source);
  if (!blob) return std::unexpected(blob.error());
  EditDocumentRow document{
      .document_id = r.get<platform::Uuid>("document_id"),
      .asset_id = r.get<platform::Uuid>("asset_id"),
      .source_blob_hash = std::move(*blob),
      .engine = r.get<std::string>("engine"),
      .engine_build = r.get<std::string>("engine_build"),
      .revision = r.get<std::int64_t>("revision"),
      .operations = {},
  };
  const auto operations = r.get<Json>("operations");
  if (!r.ok()) return std::unexpected(r.error());
  auto parsed = json_columns::parse(operations, "operations");
  if (!parsed) return std::unexpected(parsed.error());
  document.operations = std::move(*parsed);
  return document;
}

// Takes no lock, so the document may change right after the read; use
// load_edit_document_for_update before changing it. A missing document is an empty optional, and
// one stored for another engine counts as missing.
std::expected<std::optional<EditDocumentRow>, DbError> fetch_edit_document(const Pool& pool,
                                                                           const platform::Uuid& space_id,
                                                                           const platform::Uuid& asset_id) {
  auto connection = pool.acquire();
  if (!connection) return std::unexpected(connection.error());
  auto row = (*connection)->query_optional(
      std::string(kDocumentColumns) + "WHERE space_id = $1 AND asset_id = $2 AND engine = 'rezederu'",
      {space_id, asset_id});
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<EditDocumentRow>{};
  auto document = read_edit_document_row(**row);
  if (!document) return std::unexpected(document.error());
  return std::optional<EditDocumentRow>{std::move(*document)};
}

// Works inside the caller's transaction and does not commit. An error can come after some
// statements have already run, so the caller must then roll back. Batch checks are not repeated
// here.
std::expected<EditDocumentRow, DbError> write_edit_document(Connection& connection, const platform::Uuid& space_id,
                                                            const EditDocumentWrite& write) {
  // Locking the asset row makes writers for one asset take turns even when it has no document yet.
  // Without it, two first saves could both find nothing to update and both try to insert. It also
  // holds the original hash steady until the transaction ends.
  auto asset = connection.query_optional(
      "SELECT original_blob_hash FROM assets WHERE space_id = $1 AND asset_id = $2 FOR UPDATE",
      {space_id, write.asset_id});
  if (!asset) return std::unexpected(asset.error());
  if (!*asset) return std::unexpected(DbError(DbErrorCode::EditDocumentAssetNotFound));
  auto original = (*asset)->get<std::string>("original_blob_hash");
  if (!original) return std::unexpected(original.error());
  if (*original != write.source_blob_hash) return std::unexpected(DbError(DbErrorCode::EditDocumentSourceMismatch));

  // An active branch is tied to the source it was made from, so a save against a different source
  // is refused. With no active branch this test is skipped.
  auto branch = connection.query_optional(
      "SELECT source_blob_hash FROM zevir_edit_branches WHERE document_id=$1 AND is_active", {write.document_id});
  if (!branch) return std::unexpected(branch.error());
  if (*branch) {
    auto branch_source = (*branch)->get<std::string>("source_blob_hash");
    if (!branch_source) return std::unexpected(branch_source.error());
    if (*branch_source != write.source_blob_hash) {
      return std::unexpected(DbError(DbErrorCode::EditDocumentSourceMismatch));
    }
  }

  // Converted once, so the document and its revision row receive the same value.
  const Json operations = json_columns::param(write.operations);
  auto existing = connection.query_optional(
      "SELECT document_id, revision FROM zevir_edit_documents WHERE space_id = $1 AND asset_id = $2 AND engine = $3 "
      "FOR UPDATE",
      {space_id, write.asset_id, write.engine});
  if (!existing) return std::unexpected(existing.error());
  // Stands for a new document; an existing one replaces it with the stored revision plus one.
  std::int64_t revision = 1;
  if (*existing) {
    auto stored = (*existing)->get<std::int64_t>("revision");
    if (!stored) return std::unexpected(stored.error());
    // The caller edited from an older or unknown state. With 5 stored and 4 expected, the error
    // carries both numbers; with 5 expected, the save goes on as revision 6.
    if (*stored != write.expected_revision) {
      return std::unexpected(DbError(DbErrorCode::EditRevisionConflict, *stored, write.expected_revision));
    }
    auto stored_id = (*existing)->get<platform::Uuid>("document_id");
    if (!stored_id) return std::unexpected(stored_id.error());
    // The asset already has a document for this engine under another id, and a save must not
    // replace that id.
    if (*stored_id != write.document_id) return std::unexpected(DbError(DbErrorCode::EditDocumentIdentityMismatch));
    // Adding one to the largest value would overflow a signed integer, which is undefined in C++,
    // so the test comes before the addition.
    if (*stored == std::numeric_limits<std::int64_t>::max()) return std::unexpected(invalid_document());
    revision = *stored + 1;
    auto updated = connection.execute(
        "UPDATE zevir_edit_documents SET source_blob_hash = $1, engine_build = $2, revision = $3, operations = $4, "
        "updated_at = now() WHERE document_id = $5",
        {write.source_blob_hash, write.engine_build, revision, operations, *stored_id});
    if (!updated) return std::unexpected(updated.error());
  } else {
    // With no document stored, only 0 is a valid expectation. Expecting 3 is reported as a
    // conflict with a stored revision of 0.
    if (write.expected_revision != 0) {
      return std::unexpected(DbError(DbErrorCode::EditRevisionConflict, std::int64_t{0}, write.expected_revision));
    }
    // The literal 1 must agree with the initial value of revision above, which is used for the
    // revision row and the branch head.
    auto inserted = connection.execute(
        "INSERT INTO zevir_edit_documents (document_id, space_id, asset_id, source_blob_hash, engine, engine_build, "
        "revision, operations) VALUES ($1, $2, $3, $4, $5, $6, 1, $7)",
        {write.document_id, space_id, write.asset_id, write.source_blob_hash, write.engine, write.engine_build,
         operations});
    if (!inserted) return std::unexpected(inserted.error());
  }

  auto document_row = connection.query_one(
      "SELECT document_id FROM zevir_edit_documents WHERE space_id = $1 AND asset_id = $2 AND engine = $3",
      {space_id, write.asset_id, write.engine});
  if (!document_row) return std::unexpected(document_row.error());
  auto document_id = document_row->get<platform::Uuid>("document_id");
  if (!document_id) return std::unexpected(document_id.error());

  // The subquery gives null when no branch is active, and the revision is then stored without a
  // branch. More than one active branch would make the statement fail, since a scalar subquery may
  // return only one row.
  auto appended = connection.execute(
      "INSERT INTO zevir_edit_revisions (document_id, revision, operations, branch_id) VALUES ($1, $2, $3, (SELECT "
      "branch_id FROM zevir_edit_branches WHERE document_id=$1 AND is_active))",
      {*document_id, revision, operations});
  if (!appended) return std::unexpected(appended.error());
  // After the revision row: a branch head must name an existing revision.
  auto moved = connection.execute(
      "UPDATE zevir_edit_branches SET head_revision = $1, updated_at = now() WHERE document_id = $2 AND is_active",
      {revision, *document_id});
  // Without an active branch the UPDATE matches no row, which is not an error.
  if (!moved) return std::unexpected(moved.error());

  // Returns the row as the database now holds it, so the caller sees the new revision and
  // operations as stored.
  auto stored = connection.query_one(std::string(kDocumentColumns) + "WHERE document_id = $1", {*document_id});
  if (!stored) return std::unexpected(stored.error());
  return read_edit_document_row(*stored);
}

// Saves in asset order but returns rows in the order of the input.
std::expected<std::vector<EditDocumentRow>, DbError> save_edit_documents(const Pool& pool,
                                                                         const platform::Uuid& space_id,
                                                                         const std::vector<EditDocumentWrite>& writes) {
  if (auto valid = validate_batch(writes); !valid) return std::unexpected(valid.error());
  // Holds positions, not writes, so the input stays unsorted. For assets C, A, B the order becomes
  // 1, 2, 0. Batches that share assets thus lock them in the same sequence and do not deadlock by
  // each waiting for the other's row.
  std::vector<std::size_t> order(writes.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Uuid compares its 16 bytes in order, which is the unsigned big-endian order.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return writes[a].asset_id < writes[b].asset_id; });

  auto tx = pool.begin();
  if (!tx) return std::unexpected(tx.error());
  // Indexed by input position, which undoes the sorting: in the example above, A is written first
  // but lands in slot 1.
  std::vector<std::optional<EditDocumentRow>> rows(writes.size());
  for (std::size_t position : order) {
    auto row = write_edit_document(tx->connection(), space_id, writes[position]);
    if (!row) return std::unexpected(row.error());  // the transaction rolls back when dropped
    rows[position] = std::move(*row);
  }
  if (auto committed = tx->commit(); !committed) return std::unexpected(committed.error());
  std::vector<EditDocumentRow> result;
  result.reserve(rows.size());
  // Each slot is filled by now, because the order covers every position once and any failed write
  // has already returned.
  for (auto& row : rows) result.push_back(std::move(*row));
  return result;
}

// A batch of one, so a single save passes the same validation and transaction handling.
std::expected<EditDocumentRow, DbError> save_edit_document(const Pool& pool, const platform::Uuid& space_id,
                                                           const EditDocumentWrite& write) {
  auto rows = save_edit_documents(pool, space_id, std::vector<EditDocumentWrite>{write});
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::unexpected(invalid_document());
  return std::move(rows->front());
}

// Loads a document that the caller is about to change. Both row locks last until the caller's
// transaction ends, so the source and revision checked here still hold when the change is written.
std::expected<EditDocumentRow, DbError> load_edit_document_for_update(Connection& connection,
                                                                      const platform::Uuid& space_id,
                                                                      const platform::Uuid& asset_id,
                                                                      std::int64_t expected_revision) {
  auto asset = connection.query_optional(
      "SELECT original_blob_hash FROM assets WHERE space_id=$1 AND asset_id=$2 FOR UPDATE", {space_id, asset_id});
  if (!asset) return std::unexpected(asset.error());
  // A missing asset is only remembered here. If the document is missing too, that is reported
  // first; a document without its asset ends as a source mismatch below.
  std::optional<std::string> original;
  if (*asset) {
    auto hash = (*asset)->get<std::string>("original_blob_hash");
    if (!hash) return std::unexpected(hash.error());
    original = std::move(*hash);
  }
  auto row = connection.query_optional(
      "SELECT document_id, asset_id, source_blob_hash, engine, engine_build, revision, operations FROM "
      "zevir_edit_documents WHERE space_id=$1 AND asset_id=$2 AND engine='rezederu' FOR UPDATE",
      {space_id, asset_id});
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(DbError(DbErrorCode::EditBranchNotFound));
  auto document = read_edit_document_row(**row);
  if (!document) return std::unexpected(document.error());
  // The stored hash is compared as stored: the parsed form is folded to lower case.
  auto stored_source = (*row)->get<std::string>("source_blob_hash");
  if (!stored_source) return std::unexpected(stored_source.error());
  if (!original || *original != *stored_source) {
    return std::unexpected(DbError(DbErrorCode::EditDocumentSourceMismatch));
  }
  // Comes after the source test, so when both are wrong the caller learns of the changed source,
  // not of the revision conflict.
  if (document->revision != expected_revision) {
    return std::unexpected(DbError(DbErrorCode::EditRevisionConflict, document->revision, expected_revision));
  }
  return std::move(*document);
}

// Reads columns by name, so queries may select further ones, as the gallery query does with the
// asset id. The parent is optional because a branch need not have been forked from another.
std::expected<EditBranchRow, DbError> decode_edit_branch_row(const Row& row) {
  RowReader r(row);
  EditBranchRow branch{
      .branch_id = r.get<platform::Uuid>("branch_id"),
      .name = r.get<std::string>("name"),
      .head_revision = r.get<std::int64_t>("head_revision"),
      .parent_branch_id = r.get<std::optional<platform::Uuid>>("parent_branch_id"),
      .fork_revision = r.get<std::int64_t>("fork_revision"),
      .is_active = r.get<bool>("is_active"),
      .created_at = r.get<Timestamp>("created_at"),
  };
  if (!r.ok()) return std::unexpected(r.error());
  return branch;
}

// Branches are tied to a space and asset only through their document, hence the join. Unlike
// fetch_edit_document, this does not filter by engine. Oldest come first, and the branch id
// settles equal times so that the order is stable.
std::expected<std::vector<EditBranchRow>, DbError> list_edit_branch_rows(const Pool& pool,
                                                                         const platform::Uuid& space_id,
                                                                         const platform::Uuid& asset_id) {
  auto connection = pool.acquire();
  if (!connection) return std::unexpected(connection.error());
  auto rows = (*connection)->query(
      "SELECT b.branch_id,b.name,b.head_revision,b.parent_branch_id,b.fork_revision,b.is_active,b.created_at FROM "
      "zevir_edit_branches b JOIN zevir_edit_documents d ON d.document_id=b.document_id WHERE d.space_id=$1 AND "
      "d.asset_id=$2 ORDER BY b.created_at,b.branch_id",
      {space_id, asset_id});
  if (!rows) return std::unexpected(rows.error());
  return read_rows<EditBranchRow>(*rows, decode_edit_branch_row);
}

}  // namespace ambrisa::db::catalog
