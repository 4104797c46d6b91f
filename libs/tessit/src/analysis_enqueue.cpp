/*
 * Registers model profiles in a space and puts semantic and curation analysis jobs on the database
 * queue. The semantic path registers its profile, builds the payload and enqueues it; the curation
 * path builds a request for chosen profiles and enqueues it with a requeue choice, without
 * registering anything. The live entry point is the curation path with the provider's full profile
 * list and force on. Failures of the model and database layers both leave the enqueue functions as
 * an AnalysisError.
 */
#include "ambrisa/tessit/analysis_enqueue.hpp"

#include "ambrisa/db/catalog/model_profiles.hpp"
#include "ambrisa/db/jobs.hpp"

namespace ambrisa::tessit {

std::expected<platform::Uuid, db::DbError> ensure_analysis_model_profiles(const db::Pool& pool,
                                                                          const platform::Uuid& space_id,
                                                                          const ml::ModelProfileDescriptor& profile) {
  return db::catalog::ensure_model_profile(pool, profile.model_profile_id, space_id, profile.capability,
                                           profile.profile_version, db::Json{profile.manifest.dump()});
}

std::expected<platform::Uuid, db::DbError> ensure_semantic_model_profile(const db::Pool& pool,
                                                                         const platform::Uuid& space_id,
                                                                         const ml::SemanticEncoder& encoder) {
  return ensure_analysis_model_profiles(pool, space_id, encoder.profile().descriptor);
}

std::expected<platform::Uuid, AnalysisError> enqueue_semantic_analysis(const db::Pool& pool,
                                                                       const ml::SemanticEncoder& encoder,
                                                                       const ml::AnalysisJobInput& input,
                                                                       std::string_view queue_class) {
  // The profile is registered under the same space as the job, and a failure stops before a
  // payload is built.
  if (auto registered = ensure_semantic_model_profile(pool, input.space_id, encoder); !registered) {
    return std::unexpected(registered.error());
  }
  auto request = ml::build_analysis_job_payload(encoder, input, queue_class);
  if (!request) return std::unexpected(request.error());
  auto job = db::enqueue_job(pool, input.space_id, db::JobKind::AnalyzeSemanticAsset, request->deduplication_key,
                             db::Json{request->payload.dump()});
  if (!job) return std::unexpected(job.error());
  return *job;
}

std::expected<AnalysisEnqueueResult, AnalysisError> enqueue_asset_analysis_jobs(
    const db::Pool& pool, const std::shared_ptr<ml::CurationProvider>& provider, const ml::AnalysisJobInput& input,
    const std::vector<platform::Uuid>& requested_profiles, std::string_view queue_class, bool force,
    bool repair_missing_results) {
  // A null provider is an ordinary error here, checked before it is dereferenced below.
  if (!provider) return std::unexpected(ml::MlError::fixed(ml::MlErrorKind::NoCapabilities));
  auto request =
      ml::build_curation_job_request(*provider, input, requested_profiles, queue_class, force, repair_missing_results);
  if (!request) return std::unexpected(request.error());
  // With force the requeue flag keeps an earlier failed, paused or canceled
  // job from standing in; without it this is what enqueue_job does for the kind.
  auto job = db::enqueue_job_with_policy(pool, input.space_id, db::JobKind::AnalyzeCurationAsset,
                                         request->deduplication_key, db::Json{request->payload.dump()}, force);
  if (!job) return std::unexpected(job.error());
  // The queue's pair is read back to front: its second member fills the first field of the result.
  return AnalysisEnqueueResult{job->second, job->first};
}

std::expected<AnalysisEnqueueResult, AnalysisError> enqueue_live_analysis(
    const db::Pool& pool, const std::shared_ptr<ml::CurationProvider>& provider, const ml::AnalysisJobInput& input) {
  // Checked here as well because the loop below dereferences the provider before
  // enqueue_asset_analysis_jobs can test it.
  if (!provider) return std::unexpected(ml::MlError::fixed(ml::MlErrorKind::NoCapabilities));
  std::vector<platform::Uuid> ids;
  for (const ml::ModelProfileDescriptor& profile : provider->profiles()) ids.push_back(profile.model_profile_id);
  // Force is on and repair is off, so a failed, paused or canceled earlier job does not stand in
  // for this request.
  return enqueue_asset_analysis_jobs(pool, provider, input, ids, "live", true, false);
}

}  // namespace ambrisa::tessit
