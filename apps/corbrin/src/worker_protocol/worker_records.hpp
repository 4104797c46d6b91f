#pragma once

// The semantic result a remote worker posts for a claimed job. Strict: a
// member the record does not have is refused.
#include <string>
#include <vector>

#include "ambrisa/json/json.hpp"
#include "ambrisa/platform/uuid.hpp"

namespace corbrin {

// POST /tessit/v1/jobs/semantic-result
struct WorkerSemanticResultRequest {
  ambrisa::platform::Uuid worker_id;
  ambrisa::platform::Uuid job_id;
  ambrisa::platform::Uuid asset_id;
  ambrisa::platform::Uuid model_profile_id;
  std::string source_blob;
  std::vector<float> embedding;
};

inline const auto& describe(ambrisa::json::Tag<WorkerSemanticResultRequest>) {
  using R = WorkerSemanticResultRequest;
  using ambrisa::json::field;
  static const auto d = ambrisa::json::record<R>(
      "WorkerSemanticResultRequest", ambrisa::json::strict, field("workerId", &R::worker_id),
      field("jobId", &R::job_id), field("assetId", &R::asset_id), field("modelProfileId", &R::model_profile_id),
      field("sourceBlob", &R::source_blob), field("embedding", &R::embedding));
  return d;
}

// The answer of an accepted result.
struct WorkerResultCommitted {
  bool committed = true;
};

inline const auto& describe(ambrisa::json::Tag<WorkerResultCommitted>) {
  using R = WorkerResultCommitted;
  static const auto d =
      ambrisa::json::record<R>("WorkerResultCommitted", ambrisa::json::lenient, ambrisa::json::field("committed", &R::committed));
  return d;
}

}  // namespace corbrin
