#include "ambrisa/db/catalog/thumbnail_jobs.hpp"

#include <string_view>

#include "ambrisa/db/connection.hpp"

namespace ambrisa::db::catalog {
namespace {

std::expected<void, DbError> run(const Pool& pool, std::string_view sql, const Params& params) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto done = (*conn)->execute(sql, params);
  if (!done) return std::unexpected(done.error());
  return {};
}

}  // namespace

std::expected<bool, DbError> thumbnail_job_escalated(const Pool& pool, const platform::Uuid& job_id) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto row = (*conn)->query_optional(
      "SELECT COALESCE(payload->>'analysisEscalation', 'false') = 'true' AS escalated FROM jobs WHERE job_id = $1",
      {job_id});
  if (!row) return std::unexpected(row.error());
  return *row && (*row)->get<bool>("escalated").value_or(false);
}

std::expected<void, DbError> delete_thumbnail_artifact(const Pool& pool, const platform::Uuid& asset_id,
                                                       const std::string& tier) {
  return run(pool, "DELETE FROM thumbnail_artifacts WHERE asset_id = $1 AND tier = $2", {asset_id, tier});
}

}  // namespace ambrisa::db::catalog
