/*
 * Gathers the asset and job counts of one space in a single round trip and reads the one resulting
 * row into a BootstrapSummary.
 */
#include "ambrisa/db/catalog/bootstrap_summary.hpp"

#include <string_view>

#include "ambrisa/db/row.hpp"

namespace ambrisa::db::catalog {
namespace {

// All five counts come from one statement and so from one snapshot, which keeps active_jobs equal
// to queued_jobs plus running_jobs. Failed jobs are counted per distinct path, else source, else
// job id: three failures on one path count as 1, while two failures with neither key count as 2.
constexpr std::string_view kBootstrapSummarySql =
    "SELECT "
    "(SELECT count(*) FROM library_presentation_assets a WHERE a.space_id = $1 AND a.trashed_at IS NULL AND EXISTS "
    "(SELECT 1 FROM asset_sources source JOIN library_files file ON file.library_id = source.library_id AND "
    "file.relative_path = source.relative_path WHERE source.asset_id = a.asset_id AND file.state <> 'missing')) "
    "AS ready_assets, "
    "(SELECT count(*) FROM jobs WHERE space_id = $1 AND state IN ('queued', 'running')) AS active_jobs, "
    "(SELECT count(*) FROM jobs WHERE space_id = $1 AND state = 'queued') AS queued_jobs, "
    "(SELECT count(*) FROM jobs WHERE space_id = $1 AND state = 'running') AS running_jobs, "
    "(SELECT count(DISTINCT COALESCE(payload->>'path', payload->>'source', job_id::text)) FROM jobs "
    "WHERE space_id = $1 AND state = 'failed') AS failed_jobs";

}  // namespace

std::expected<BootstrapSummary, DbError> fetch_bootstrap_summary(const Pool& pool, const platform::Uuid& space_id) {
  auto connection = pool.acquire();
  if (!connection) return std::unexpected(connection.error());
  auto row = (*connection)->query_one(kBootstrapSummarySql, {space_id});
  if (!row) return std::unexpected(row.error());
  RowReader r(*row);
  BootstrapSummary summary{
      .ready_assets = r.get<std::int64_t>("ready_assets"),
      .active_jobs = r.get<std::int64_t>("active_jobs"),
      .queued_jobs = r.get<std::int64_t>("queued_jobs"),
      .running_jobs = r.get<std::int64_t>("running_jobs"),
      .failed_jobs = r.get<std::int64_t>("failed_jobs"),
  };
  // Column errors surface only through the reader, so the summary must not be used before this
  // check.
  if (!r.ok()) return std::unexpected(r.error());
  return summary;
}

}  // namespace ambrisa::db::catalog
