#pragma once

// Analysis requests turned into job payloads: the payload and the
// de-duplication key of an analyze_semantic_asset, analyze_pet_asset or
// analyze_curation_asset job, the input tier of a preview file, and the
// revision text of a curation job's profiles. The worker side enqueues them.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ambrisa/ml/error.hpp"
#include "ambrisa/ml/model_profile.hpp"
#include "ambrisa/ml/semantic_encoder.hpp"
#include "ambrisa/platform/uuid.hpp"

namespace ambrisa::ml {

class CurationProvider;

// The asset to analyse and the picture the models read.
struct AnalysisJobInput {
  std::string source_blob;
  std::filesystem::path preview_path;
  platform::Uuid asset_id;
  platform::Uuid space_id;
};

// "grid" for grid.jpg / grid.webp, "preview" for preview.jpg / preview.webp
// (ASCII letters of the file name folded), "custom" for anything else.
std::string analysis_input_tier(const std::filesystem::path& preview_path);

// The provider's version, ":", the profile list as compact JSON, and
// ":missing-result-repair-v1" when repairing.
std::string curation_profile_revision(std::string_view provider_version, const nlohmann::json& analysis_profiles,
                                      bool repair_missing_results);

struct SemanticJobRequest {
  std::string deduplication_key;
  nlohmann::json payload;
};

// assetId, sourceBlob, previewPath, then analysisProfiles (the encoder
// profile's id), profileRevision (its version), sourceRevision and
// queueClass; key "asset:{}:blob:{}:provider:{}:profile:{}". A preview path
// that is not valid UTF-8 fails with the JSON error "path contains invalid
// UTF-8 characters".
std::expected<SemanticJobRequest, MlError> build_analysis_job_payload(const SemanticEncoder& encoder,
                                                                      const AnalysisJobInput& input,
                                                                      std::string_view queue_class);

// The payload and key of one analyze_pet_asset job: assetId, sourceBlob,
// previewPath, then analysisProfiles (detector, identity), sourceRevision,
// profileRevision (the detector's version) and queueClass; key
// "asset:{}:blob:{}:pet-profile:{}" with the detector's version. A preview
// path that is not valid UTF-8 fails with "path contains invalid UTF-8
// characters".
std::expected<SemanticJobRequest, MlError> build_pet_job_request(const ModelProfileDescriptor& detector,
                                                                 const ModelProfileDescriptor& identity,
                                                                 const AnalysisJobInput& input,
                                                                 std::string_view queue_class);

// The payload and key of one analyze_curation_asset job. Payload: assetId,
// sourceBlob, previewPath, requestedProfiles, force, analysisProfiles,
// profileRevision, repairMissingResults, sourceRevision, queueClass,
// analysisInputTier; key "asset:{}:blob:{}:provider:{}:input:{}:profiles:{}"
// (the ids comma-joined in request order; the repair suffix of the revision
// is never part of the key). The preview must be a regular file ("curation
// preview is missing: {}"), and every requested id one of the provider's
// profiles, at least one ("curation provider produced no capabilities").
struct CurationJobRequest {
  std::string deduplication_key;
  nlohmann::json payload;
};
std::expected<CurationJobRequest, MlError> build_curation_job_request(const CurationProvider& provider,
                                                                      const AnalysisJobInput& input,
                                                                      const std::vector<platform::Uuid>& requested_profiles,
                                                                      std::string_view queue_class, bool force,
                                                                      bool repair_missing_results);

}  // namespace ambrisa::ml
