#include "ambrisa/tessit/analysis_backfills.hpp"

#include "ambrisa/db/catalog/analysis_backfills.hpp"
#include "ambrisa/ml/semantic_analysis_jobs.hpp"
#include "ambrisa/tessit/branches/semantic_branch.hpp"

namespace ambrisa::tessit {

std::expected<std::uint64_t, std::string> backfill_stale_semantic(const db::Pool& pool, const platform::Uuid& space_id,
                                                                  const SemanticRuntime& runtime,
                                                                  std::uint16_t batch) {
  auto registered = ml::ensure_analysis_model_profiles(pool, space_id, runtime.profile().descriptor);
  if (!registered) return std::unexpected(registered.error().message());
  auto candidates = db::catalog::stale_semantic_candidates(pool, space_id, runtime.profile_id(), batch);
  if (!candidates) return std::unexpected(candidates.error().message());
  std::uint64_t queued = 0;
  for (const auto& candidate : *candidates) {
    const ml::AnalysisJobInput input{candidate.original_blob_hash, candidate.cache_path, candidate.asset_id, space_id};
    auto request = ml::build_analysis_job_payload(runtime.encoder(), input, "backfill");
    if (!request) return std::unexpected(request.error().message());
    auto job = db::enqueue_job(pool, space_id, db::JobKind::AnalyzeSemanticAsset, request->deduplication_key,
                               db::Json{request->payload.dump()});
    if (!job) return std::unexpected(job.error().message());
    ++queued;
  }
  return queued;
}

}  // namespace ambrisa::tessit
