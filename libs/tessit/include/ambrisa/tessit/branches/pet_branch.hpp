#pragma once

// The analyze_pet_asset branch: the worker finds the cats and dogs in an
// asset's analysis preview with its local pet runtime, replaces the asset's
// earlier detections of the same detector, asks for a larger preview when a
// pet is small in the frame, and completes the job under its lease. Also the
// one way pet jobs are queued (after a thumbnail, by escalation, by backfill).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ambrisa/db/jobs.hpp"
#include "ambrisa/db/pool.hpp"
#include "ambrisa/library/context.hpp"
#include "ambrisa/ml/pet_analysis.hpp"
#include "ambrisa/platform/process.hpp"
#include "ambrisa/tessit/executor.hpp"

namespace ambrisa::tessit {

// The worker's loaded pet models.
class PetRuntime {
 public:
  explicit PetRuntime(std::shared_ptr<const ml::PetAnalyzer> analyzer);
  virtual ~PetRuntime() = default;

  // Blocking.
  virtual std::expected<ml::PetAnalysisResult, ml::MlError> analyze_pet_image(const std::filesystem::path& path,
                                                                              float min_confidence) const;

  // The detector's profile, then the identity model's.
  const ml::ModelProfileDescriptor& detector_profile() const { return analyzer_->detector_profile(); }
  const ml::ModelProfileDescriptor& identity_profile() const { return analyzer_->identity_profile(); }
  void release_sessions() const { analyzer_->release_sessions(); }

 private:
  std::shared_ptr<const ml::PetAnalyzer> analyzer_;
};

// The pet runtime of a worker from the pack under the runtime root: null when
// none of its files is installed; the bring-up's text when they cannot be used.
std::expected<std::shared_ptr<PetRuntime>, std::string> start_pet_job_runtime(
    const std::filesystem::path& runtime_root, const ml::PetModelPins& pins = ml::shipped_pet_model_pins());

// Registers both profiles for the space, then queues the asset's pet job on
// `preview`: key "asset:{}:blob:{}:pet-profile:{}", payload assetId,
// sourceBlob, previewPath, analysisProfiles (detector, identity),
// sourceRevision, profileRevision and queueClass. The first failure's text.
std::expected<void, std::string> enqueue_pet_analysis(const db::Pool& pool, const platform::Uuid& space_id,
                                                      const PetRuntime& runtime, const platform::Uuid& asset_id,
                                                      std::string_view blob_hash,
                                                      const std::filesystem::path& preview,
                                                      std::string_view queue_class);

// True when some detection is under 72 of 500 pixels in its smaller side.
bool pet_detection_needs_closer_look(const std::vector<ml::PetDetection>& detections);

// Asks for a preview thumbnail flagged for analysis escalation, within the
// space's budget (AMBRISA_FACE_HIGH_RES_PREVIEW_LIMIT 1..5000, else one for
// every 20 grid thumbnails, at least one). Nothing when the asset is gone.
std::expected<void, library::LibraryError> request_analysis_escalation(const library::LibraryContext& context,
                                                                       const platform::Uuid& asset_id);

// The branch body: analysis (minimum confidence 0.3), store, escalation and
// completion. The preview must be a file of the thumbnail cache under
// `thumbnail_root`. Failures are the job's failure message.
std::expected<void, std::string> analyze_pet_preview(const PetRuntime& runtime, const db::Job& job,
                                                     const db::Pool& pool, const library::LibraryContext& library,
                                                     const std::filesystem::path& thumbnail_root,
                                                     const platform::CancellationToken& signal);

JobBranch pet_branch();

}  // namespace ambrisa::tessit
