#pragma once

// Analysis work put in the catalog: the registration of a model profile in a
// space, and the semantic and curation jobs built from the model layer's
// requests and enqueued under the queue's reuse policy. Shared by the worker,
// the server's schedulers, the commands and the desktop.
#include <expected>
#include <memory>
#include <string_view>
#include <vector>

#include "ambrisa/db/enqueue.hpp"
#include "ambrisa/db/error.hpp"
#include "ambrisa/db/pool.hpp"
#include "ambrisa/ml/curation_provider.hpp"
#include "ambrisa/ml/model_profile.hpp"
#include "ambrisa/ml/semantic_analysis_jobs.hpp"
#include "ambrisa/ml/semantic_encoder.hpp"
#include "ambrisa/platform/uuid.hpp"
#include "ambrisa/tessit/analysis_error.hpp"

namespace ambrisa::tessit {

// Registers one profile for the space (ensure_model_profile).
std::expected<platform::Uuid, db::DbError> ensure_analysis_model_profiles(const db::Pool& pool,
                                                                          const platform::Uuid& space_id,
                                                                          const ml::ModelProfileDescriptor& profile);

// Registers the encoder's profile for the space (ensure_model_profile); the
// catalog's error comes back unchanged.
std::expected<platform::Uuid, db::DbError> ensure_semantic_model_profile(const db::Pool& pool,
                                                                         const platform::Uuid& space_id,
                                                                         const ml::SemanticEncoder& encoder);

// Registers the encoder's profile and enqueues the asset's semantic job
// (enqueue_job, which applies the queue's reuse policy to this kind). The id
// of the job that stands for the request.
std::expected<platform::Uuid, AnalysisError> enqueue_semantic_analysis(const db::Pool& pool,
                                                                       const ml::SemanticEncoder& encoder,
                                                                       const ml::AnalysisJobInput& input,
                                                                       std::string_view queue_class);

// The job that stands for an analysis request and whether the queue reused it.
struct AnalysisEnqueueResult {
  platform::Uuid job_id;
  db::EnqueueOutcome outcome = db::EnqueueOutcome::Inserted;
  [[nodiscard]] bool reused() const { return outcome != db::EnqueueOutcome::Inserted; }
};

// Builds the curation job (ml::build_curation_job_request) and enqueues it in
// the input's space: with `force` an earlier failed, paused or canceled job of
// the key does not stand in for the request (the queue's requeue flag set);
// without it the queue's reuse policy decides as for every analysis kind.
// Nothing is written on a refusal.
std::expected<AnalysisEnqueueResult, AnalysisError> enqueue_asset_analysis_jobs(
    const db::Pool& pool, const std::shared_ptr<ml::CurationProvider>& provider, const ml::AnalysisJobInput& input,
    const std::vector<platform::Uuid>& requested_profiles, std::string_view queue_class, bool force,
    bool repair_missing_results);

// Every profile of the provider, in its order, as live work: queue class
// "live", force, no repair.
std::expected<AnalysisEnqueueResult, AnalysisError> enqueue_live_analysis(
    const db::Pool& pool, const std::shared_ptr<ml::CurationProvider>& provider, const ml::AnalysisJobInput& input);

}  // namespace ambrisa::tessit
