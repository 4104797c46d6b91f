#pragma once

// An asset's edit document for the "rezederu" engine: its operations (kept as
// a JSON value, the catalog does not read them), the source they were made
// for, and a revision that grows by one with every save. Every save appends
// its operations to the revision history and moves the active branch's head.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ambrisa/db/catalog/blob_hash.hpp"
#include "ambrisa/db/connection.hpp"
#include "ambrisa/db/error.hpp"
#include "ambrisa/db/pool.hpp"
#include "ambrisa/db/row.hpp"
#include "ambrisa/platform/uuid.hpp"

namespace ambrisa::db::catalog {

inline constexpr std::string_view kEditEngine = "rezederu";
// The most writes one batch save takes.
inline constexpr std::size_t kMaxEditBatch = 2000;

struct EditDocumentRow {
  platform::Uuid document_id;
  platform::Uuid asset_id;
  BlobHash source_blob_hash;
  std::string engine;
  std::string engine_build;
  std::int64_t revision = 0;
  nlohmann::json operations;
};

// One requested save. expected_revision is the stored revision the edit was
// based on, or 0 for an asset that has no document yet.
struct EditDocumentWrite {
  std::string source_blob_hash;
  std::string engine{kEditEngine};
  std::string engine_build;
  nlohmann::json operations = nlohmann::json::array();
  platform::Uuid document_id;
  platform::Uuid asset_id;
  std::int64_t expected_revision = 0;
};

// A document's revision counts saves without sign; the catalog holds it in a
// signed 64-bit column. A revision above that column's range cannot have been
// stored: "edit document payload is invalid".
std::expected<std::int64_t, DbError> catalog_edit_revision(std::uint64_t revision);

// The asset's document, when it has one.
std::expected<std::optional<EditDocumentRow>, DbError> fetch_edit_document(const Pool& pool,
                                                                           const platform::Uuid& space_id,
                                                                           const platform::Uuid& asset_id);

// A whole document row (document_id, asset_id, source_blob_hash, engine,
// engine_build, revision, operations) by column name.
std::expected<EditDocumentRow, DbError> read_edit_document_row(const Row& row);

// One save inside the caller's open transaction (it neither begins nor
// commits; after an error the caller must not commit). Locks the asset row,
// then the document row; checks the source against the asset's original and
// the active branch, the revision and the document id; writes the document at
// revision + 1, appends the revision row and moves the active branch's head.
std::expected<EditDocumentRow, DbError> write_edit_document(Connection& connection, const platform::Uuid& space_id,
                                                            const EditDocumentWrite& write);

// 1 to 2000 writes, all or nothing, in one transaction; assets are locked in
// ascending id order so concurrent batches cannot deadlock. Row i answers
// write i.
std::expected<std::vector<EditDocumentRow>, DbError> save_edit_documents(const Pool& pool,
                                                                         const platform::Uuid& space_id,
                                                                         const std::vector<EditDocumentWrite>& writes);
std::expected<EditDocumentRow, DbError> save_edit_document(const Pool& pool, const platform::Uuid& space_id,
                                                           const EditDocumentWrite& write);

// The start of a branch change, inside the caller's transaction: locks the
// asset and its document and checks that the document still belongs to the
// asset's original and is at expected_revision.
std::expected<EditDocumentRow, DbError> load_edit_document_for_update(Connection& connection,
                                                                      const platform::Uuid& space_id,
                                                                      const platform::Uuid& asset_id,
                                                                      std::int64_t expected_revision);

struct EditBranchRow {
  platform::Uuid branch_id;
  std::string name;
  std::int64_t head_revision = 0;
  std::optional<platform::Uuid> parent_branch_id;
  std::int64_t fork_revision = 0;
  bool is_active = false;
  Timestamp created_at;
};

std::expected<EditBranchRow, DbError> decode_edit_branch_row(const Row& row);

// The branches of the asset's documents, oldest first (then by id).
std::expected<std::vector<EditBranchRow>, DbError> list_edit_branch_rows(const Pool& pool,
                                                                         const platform::Uuid& space_id,
                                                                         const platform::Uuid& asset_id);

}  // namespace ambrisa::db::catalog
