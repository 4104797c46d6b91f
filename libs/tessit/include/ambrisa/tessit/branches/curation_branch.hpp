#pragma once

// The analyze_curation_asset branch: the worker computes an asset's curation
// signals (visual embedding, quality, faces and face identities) from its
// analysis preview with its local curation provider, stores them, completes
// the job under its lease, and asks for a closer look at the preview
// thumbnail when a face was too small or incomplete. Also the ways curation
// jobs are queued: after a thumbnail, by escalation and by the stale
// curation backfill.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ambrisa/db/jobs.hpp"
#include "ambrisa/db/pool.hpp"
#include "ambrisa/library/context.hpp"
#include "ambrisa/ml/curation_provider.hpp"
#include "ambrisa/ml/semantic_analysis_jobs.hpp"
#include "ambrisa/platform/process.hpp"
#include "ambrisa/tessit/analysis_enqueue.hpp"
#include "ambrisa/tessit/executor.hpp"

namespace ambrisa::tessit {

// The origin recorded on the face identity embeddings this worker computes.
inline constexpr const char* kLocalIdentityOrigin = "pc-worker-face-identity";

// The worker's curation provider (shared between lanes).
class CurationRuntime {
 public:
  explicit CurationRuntime(std::shared_ptr<ml::CurationProvider> provider);
  virtual ~CurationRuntime() = default;

  const std::shared_ptr<ml::CurationProvider>& provider() const { return provider_; }
  // The profiles the provider serves, in its order.
  std::vector<ml::ModelProfileDescriptor> model_descriptors() const { return provider_->profiles(); }
  void release_sessions() const { provider_->release(); }

 private:
  std::shared_ptr<ml::CurationProvider> provider_;
};

// The local curation services the runtime root's files allow (null when no
// SigLIP2 or face files are installed), or the bring-up's failure text.
std::expected<std::shared_ptr<CurationRuntime>, std::string> start_curation_job_runtime(
    const std::filesystem::path& runtime_root, const std::filesystem::path& vips_program);

// The capability lists a thumbnail and an escalation ask for.
inline constexpr std::string_view kVisualCapabilities[] = {"visual_embedding", "zevir_quality"};
inline constexpr std::string_view kFaceCapabilities[] = {"face_curation", "face_identity_embedding"};

// Queues the asset's curation job for the provider's profiles whose
// capability is in `capabilities` (in the provider's order): "curation
// provider produced no capabilities" when none is, "curation preview is
// missing: {}" when the preview is not a regular file.
std::expected<AnalysisEnqueueResult, AnalysisError> enqueue_curation_capabilities(
    const db::Pool& pool, const CurationRuntime& runtime, const ml::AnalysisJobInput& input,
    std::span<const std::string_view> capabilities, std::string_view queue_class);

// AMBRISA_CURATION_JOB_TIMEOUT_SECONDS when it is a decimal number from 30 to
// 3600, else 300.
std::chrono::seconds curation_job_timeout();

// True when a face not named by an identity record lacks the full 478
// landmarks or is under 72 of 500 pixels in its smaller side.
bool face_needs_closer_look(const ml::CurationSignalBundle& result);

// The curation run of a running analyze_curation_asset job: registers the
// provider's profiles in the job's space, checks the requested ones, skips
// those whose results are already complete (unless forced or the input is a
// preview thumbnail), analyses the preview for the rest and stores the
// signals. The bundle as stored (empty when nothing was left to do).
std::expected<ml::CurationSignalBundle, AnalysisError> run_curation_analysis(const CurationRuntime& runtime,
                                                                            const db::Pool& pool, const db::Job& job,
                                                                            const platform::CancellationToken& signal);

// The branch body: the run under `timeout`, completion, then the escalation
// of faces that deserve a closer look. Failures are the job's failure message.
std::expected<void, std::string> analyze_curation_job(const CurationRuntime& runtime, const db::Job& job,
                                                      const db::Pool& pool, const library::LibraryContext& library,
                                                      const platform::CancellationToken& signal,
                                                      std::chrono::seconds timeout);

JobBranch curation_branch();

// The stale curation backfill: registers the four curation profiles the
// runtime lists, queues "backfill" curation jobs on the grid thumbnails of
// assets lacking a result, then "live" repair jobs on the preview thumbnails
// of assets whose faces were skipped (both face profiles needed, at most 64).
// The number of jobs handed over; a candidate that cannot be queued is
// written as a line and skipped.
std::expected<std::uint64_t, std::string> backfill_stale_curation(
    const db::Pool& pool, const platform::Uuid& space_id, const CurationRuntime& runtime, std::uint16_t batch,
    const std::function<void(const std::string&)>& log_line);

}  // namespace ambrisa::tessit
