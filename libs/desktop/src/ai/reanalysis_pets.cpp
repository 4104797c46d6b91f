/*
 * Queues one live pet analysis job for an asset, after registering the detection and identity
 * profiles it names. False means that there is no pet runtime to use and that nothing was
 * registered or queued; an error means that a step failed.
 */
#include "ambrisa/desktop/reanalysis_pets.hpp"

#include "ambrisa/db/enqueue.hpp"
#include "ambrisa/tessit/analysis_enqueue.hpp"

namespace ambrisa::desktop {

std::expected<bool, std::string> queue_reanalysis_pet_job(const db::Pool& pool,
                                                          const std::filesystem::path& runtime_root,
                                                          const ml::AnalysisJobInput& input,
                                                          const ml::PetModelPins& pins) {
  auto runtime = ml::start_pet_runtime(runtime_root, pins);
  if (!runtime) return std::unexpected(runtime.error());
  if (!*runtime) return false;
  // The first star opens the expected, the second the value tested above, the third what that
  // value holds.
  const ml::PetRuntime& pets = ***runtime;
  // Both registrations come before the enqueue, so a failure in either leaves no job behind that
  // names an unregistered profile.
  for (const auto* profile : {&pets.detection_profile, &pets.identity_profile}) {
    auto registered = tessit::ensure_analysis_model_profiles(pool, input.space_id, *profile);
    if (!registered) return std::unexpected(registered.error().message());
  }
  auto request = ml::build_pet_job_request(pets.detection_profile, pets.identity_profile, input, "live");
  if (!request) return std::unexpected(request.error().message());
  auto queued = db::enqueue_job_with_policy(pool, input.space_id, db::JobKind::AnalyzePetAsset,
                                            request->deduplication_key, db::Json{request->payload.dump()}, true);
  if (!queued) return std::unexpected(queued.error().message());
  return true;
}

}  // namespace ambrisa::desktop
