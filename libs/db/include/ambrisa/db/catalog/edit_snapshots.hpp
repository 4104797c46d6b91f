#pragma once

// Named bookmarks on saved revisions of an asset's edit document. A snapshot
// copies no operations: it points at a stored revision and remembers the
// original the document was made for.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "ambrisa/db/error.hpp"
#include "ambrisa/db/pool.hpp"
#include "ambrisa/db/row.hpp"
#include "ambrisa/platform/uuid.hpp"

namespace ambrisa::db::catalog {

struct EditSnapshot {
  platform::Uuid snapshot_id;
  std::string name;  // trimmed
  std::int64_t revision = 0;
  Timestamp created_at;
};

std::expected<EditSnapshot, DbError> read_edit_snapshot_row(const Row& row);

// The snapshots of the asset's document, newest first (then by id).
std::expected<std::vector<EditSnapshot>, DbError> list_edit_snapshots(const Pool& pool, const platform::Uuid& space_id,
                                                                      const platform::Uuid& asset_id);

// Bookmarks the document's current revision when it is still expected_revision
// and still made for the asset's original. A name that is blank, longer than
// 120 characters or holds a control character, or a revision below 1, is
// refused before any statement; the name is stored trimmed.
std::expected<EditSnapshot, DbError> create_edit_snapshot(const Pool& pool, const platform::Uuid& space_id,
                                                          const platform::Uuid& asset_id,
                                                          std::int64_t expected_revision, std::string_view name);

// "snapshot does not exist for this zevir" when nothing of the asset was deleted.
std::expected<void, DbError> delete_edit_snapshot(const Pool& pool, const platform::Uuid& space_id,
                                                  const platform::Uuid& asset_id, const platform::Uuid& snapshot_id);

}  // namespace ambrisa::db::catalog
