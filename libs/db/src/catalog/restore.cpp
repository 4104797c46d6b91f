/*
 * Takes selected assets of one space out of the trash together with the members of their media
 * groups. Widening the selection and updating the rows share one transaction, and the returned
 * number counts the rows that changed.
 */
#include "ambrisa/db/catalog/restore.hpp"

#include <algorithm>

#include "ambrisa/db/catalog/asset_state_batches.hpp"

namespace ambrisa::db::catalog {
namespace {

using ambrisa::db::DbError;
using ambrisa::db::DbErrorCode;
using ambrisa::db::Transaction;
using ambrisa::platform::Uuid;

constexpr std::size_t kMaxBatch = 500;

}  // namespace

std::expected<std::uint16_t, DbError> restore_trashed_assets(const ambrisa::db::Pool& pool, const Uuid& space_id,
                                                             const std::vector<Uuid>& asset_ids) {
  std::vector<Uuid> ids = asset_ids;
  // std::unique drops neighbouring duplicates only, so the sort has to come first. The size limit
  // applies afterwards: 600 ids with 200 repeats shrink to 400 and pass.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  if (ids.empty() || ids.size() > kMaxBatch) return std::unexpected(DbError(DbErrorCode::InvalidBatchSize));
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto tx = Transaction::begin(**conn);
  if (!tx) return std::unexpected(tx.error());
  // Every media group of the space that holds a selected asset brings its other member, transitively.
  auto widened = expand_media_group_selection(**tx, space_id, ids);
  if (!widened) return std::unexpected(widened.error());
  // Widening can outgrow the limit: 300 assets that each bring one more make 600, and nothing is
  // restored.
  if (widened->size() > kMaxBatch) return std::unexpected(DbError(DbErrorCode::InvalidBatchSize));
  // Assets outside the trash are skipped, so their organization_version stays put and they are not
  // counted.
  auto restored = (*tx)->execute(
      "UPDATE assets SET trashed_at = NULL, organization_version = organization_version + 1 WHERE space_id = $1 AND "
      "asset_id = ANY($2::uuid[]) AND trashed_at IS NOT NULL",
      {space_id, uuid_array_literal(*widened)});
  if (!restored) return std::unexpected(restored.error());
  if (auto committed = tx->commit(); !committed) return std::unexpected(committed.error());
  return static_cast<std::uint16_t>(*restored);
}

}  // namespace ambrisa::db::catalog
