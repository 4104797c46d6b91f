// The stale pet backfill of the maintenance pass. Its candidates come from
// the catalog's scheduler statements, which the semantic backfill's header
// cannot be included beside.
#include "ambrisa/db/catalog/backfill_candidates.hpp"
#include "ambrisa/ml/semantic_analysis_jobs.hpp"
#include "ambrisa/tessit/analysis_backfills.hpp"
#include "ambrisa/tessit/branches/pet_branch.hpp"

namespace ambrisa::tessit {

std::expected<std::uint64_t, std::string> backfill_stale_pets(const db::Pool& pool, const platform::Uuid& space_id,
                                                              const PetRuntime& runtime, std::uint16_t batch) {
  // Both profiles are registered before the candidates are read, as for every queued job.
  for (const auto* profile : {&runtime.detector_profile(), &runtime.identity_profile()}) {
    auto registered = ml::ensure_analysis_model_profiles(pool, space_id, *profile);
    if (!registered) return std::unexpected(registered.error().message());
  }
  auto candidates =
      db::catalog::list_pet_backfill_candidates(pool, space_id, runtime.detector_profile().model_profile_id, batch);
  if (!candidates) return std::unexpected(candidates.error().message());
  std::uint64_t queued = 0;
  for (const auto& candidate : *candidates) {
    auto enqueued = enqueue_pet_analysis(pool, space_id, runtime, candidate.asset_id, candidate.original_blob_hash,
                                         candidate.cache_path, "backfill");
    if (!enqueued) return std::unexpected(enqueued.error());
    ++queued;
  }
  return queued;
}

}  // namespace ambrisa::tessit
