// The stale pet and the OCR backfills of the maintenance pass. Their
// candidates come from the catalog's scheduler statements.
#include "ambrisa/db/catalog/backfill_candidates.hpp"
#include "ambrisa/db/enqueue.hpp"
#include "ambrisa/ml/semantic_analysis_jobs.hpp"
#include "ambrisa/tessit/analysis_backfills.hpp"
#include "ambrisa/tessit/analysis_enqueue.hpp"
#include "ambrisa/tessit/branches/pet_branch.hpp"
#include "ambrisa/tessit/ocr_jobs.hpp"

namespace ambrisa::tessit {

// Registers the detector profile, then the identity profile, and passes the candidate list with an
// enqueue callback to queue_candidates. Only the detector's profile id goes into the candidate
// query, so a change of the identity profile alone does not alter what is asked for here.
std::expected<std::uint64_t, std::string> backfill_stale_pets(const db::Pool& pool, const platform::Uuid& space_id,
                                                              const PetRuntime& runtime, std::uint16_t batch) {
  // Both profiles are registered before the candidates are read, as for every queued job.
  for (const auto* profile : {&runtime.detector_profile(), &runtime.identity_profile()}) {
    auto registered = ensure_analysis_model_profiles(pool, space_id, *profile);
    // The first failed registration ends the call before any candidate is read, so nothing is
    // queued for a profile that could not be registered.
    if (!registered) return std::unexpected(registered.error().message());
  }
  return queue_candidates(
      db::catalog::list_pet_backfill_candidates(pool, space_id, runtime.detector_profile().model_profile_id, batch),
      [&](const db::catalog::BackfillCandidate& candidate) -> std::expected<bool, std::string> {
    auto enqueued = enqueue_pet_analysis(pool, space_id, runtime, candidate.asset_id, candidate.original_blob_hash,
                                         candidate.cache_path, "backfill");
    // The callback only tests the enqueue for failure; a success is reported as true whatever it
    // carries.
    if (!enqueued) return std::unexpected(enqueued.error());
    return true;
  });
}

std::expected<std::uint64_t, std::string> backfill_ocr(const db::Pool& pool, const platform::Uuid& space_id,
                                                       const OcrRuntime& runtime, std::uint16_t batch,
                                                       std::uint16_t most) {
  const ml::ModelProfileDescriptor& profile = runtime.provider().profile();
  auto registered = ensure_analysis_model_profiles(pool, space_id, profile);
  if (!registered) return std::unexpected(registered.error().message());
  return queue_candidates(
      db::catalog::list_ocr_backfill_candidates(pool, space_id, profile.model_profile_id, batch, most),
      [&](const db::catalog::BackfillCandidate& candidate) -> std::expected<bool, std::string> {
    // These four keys are the ones OcrJobPayload reads back in ocr_jobs.cpp, so a renamed key must
    // change on both sides. The profile id is carried because process_ocr_job refuses a job whose
    // id differs from the loaded engine's.
    const nlohmann::json payload{{"assetId", candidate.asset_id.to_string()},
                                 {"sourceBlob", candidate.original_blob_hash},
                                 {"previewPath", candidate.cache_path},
                                 {"modelProfileId", profile.model_profile_id.to_string()}};
    // Asset A with blob B under profile version v2 gives
    // "asset:A:blob:B:provider:ocr-cjk:profile:v2". The same input repeats the same key, while new
    // original bytes or a new profile version give a different one.
    const std::string key = "asset:" + candidate.asset_id.to_string() + ":blob:" + candidate.original_blob_hash +
                            ":provider:ocr-cjk:profile:" + profile.profile_version;
    auto job = db::enqueue_job_with_policy(pool, space_id, db::JobKind::AnalyzeOcrAsset, key,
                                           db::Json{payload.dump()}, false);
    if (!job) return std::unexpected(job.error().message());
    return true;
  });
}

}  // namespace ambrisa::tessit
