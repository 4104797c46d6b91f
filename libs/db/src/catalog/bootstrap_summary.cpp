#include "ambrisa/db/catalog/bootstrap_summary.hpp"

namespace ambrisa::db::catalog {

std::expected<BootstrapCounts, DbError> bootstrap_counts(const Pool& pool, const platform::Uuid& space_id) {
  static constexpr const char* kStatement =
      "SELECT (SELECT count(*) FROM library_presentation_assets ready WHERE space_id = $1 AND trashed_at IS NULL AND "
      "EXISTS (SELECT 1 FROM asset_sources source JOIN library_files file ON file.library_id = source.library_id AND "
      "file.relative_path = source.relative_path WHERE source.asset_id = ready.asset_id AND file.state <> "
      "'missing')) AS ready_assets, "
      "(SELECT count(*) FROM jobs WHERE space_id = $1 AND state IN ('queued', 'running')) AS active_jobs, "
      "(SELECT count(*) FROM jobs WHERE space_id = $1 AND state = 'queued') AS queued_jobs, "
      "(SELECT count(*) FROM jobs WHERE space_id = $1 AND state = 'running') AS running_jobs, "
      "(SELECT count(DISTINCT coalesce(payload->>'path', payload->>'source', job_id::text)) FROM jobs WHERE space_id "
      "= $1 AND state = 'failed') AS failed_jobs";
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto row = (*conn)->query_one(kStatement, {space_id});
  if (!row) return std::unexpected(row.error());
  BootstrapCounts counts;
  struct Column {
    const char* name;
    std::int64_t BootstrapCounts::*field;
  };
  static constexpr Column kColumns[] = {{"ready_assets", &BootstrapCounts::ready_assets},
                                        {"active_jobs", &BootstrapCounts::active_jobs},
                                        {"queued_jobs", &BootstrapCounts::queued_jobs},
                                        {"running_jobs", &BootstrapCounts::running_jobs},
                                        {"failed_jobs", &BootstrapCounts::failed_jobs}};
  for (const Column& column : kColumns) {
    auto value = row->get<std::int64_t>(column.name);
    if (!value) return std::unexpected(value.error());
    counts.*column.field = *value;
  }
  return counts;
}

}  // namespace ambrisa::db::catalog
