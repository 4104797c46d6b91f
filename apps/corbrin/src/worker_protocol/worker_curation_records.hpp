#pragma once

// The curation result a remote worker posts: up to five signals, each in an
// envelope naming the model profile that produced it, and the faces the face
// signal found; and the check a bundle must pass before it is parked.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ambrisa/json/json.hpp"
#include "ambrisa/ml/curation_bundle_check.hpp"
#include "ambrisa/ml/curation_signal_json.hpp"
#include "ambrisa/platform/uuid.hpp"
#include "worker_protocol/worker_pet_records.hpp"

namespace corbrin {

// The records are the model layer's; their JSON descriptors sit beside them.
using ambrisa::ml::AssetFaceSignals;
using ambrisa::ml::AssetQualitySignals;
using ambrisa::ml::CopyFingerprintOutput;
using ambrisa::ml::CurationSignalBundle;
using ambrisa::ml::EvidenceStatus;
using ambrisa::ml::FaceIdentityEmbedding;
using ambrisa::ml::FaceInstanceDetection;
using ambrisa::ml::FeatureOutput;

// POST /tessit/v1/jobs/curation-result
struct WorkerCurationResultRequest {
  ambrisa::platform::Uuid worker_id;
  ambrisa::platform::Uuid job_id;
  ambrisa::platform::Uuid asset_id;
  std::string source_blob;
  CurationSignalBundle result;
};

inline const auto& describe(ambrisa::json::Tag<WorkerCurationResultRequest>) {
  using R = WorkerCurationResultRequest;
  using ambrisa::json::field;
  static const auto d = ambrisa::json::record<R>(
      "WorkerCurationResultRequest", ambrisa::json::strict, field("workerId", &R::worker_id),
      field("jobId", &R::job_id), field("assetId", &R::asset_id), field("sourceBlob", &R::source_blob),
      field("result", &R::result));
  return d;
}

// The check of a bundle before it is stored and again before it is applied is
// the model layer's, the one the worker applies before it posts.
using ambrisa::ml::curation_bundle_profiles;
using ambrisa::ml::curation_bundle_refusal;
using ambrisa::ml::SignalProfile;

}  // namespace corbrin
