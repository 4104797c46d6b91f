#pragma once

// The analyze_semantic_asset branch: the worker embeds an asset's preview
// with its local semantic model and stores the vector for the asset's current
// original, so that search by words finds it.

#include <expected>
#include <filesystem>
#include <memory>
#include <vector>

#include "ambrisa/db/jobs.hpp"
#include "ambrisa/db/pool.hpp"
#include "ambrisa/ml/ai_resource_budget.hpp"
#include "ambrisa/ml/error.hpp"
#include "ambrisa/ml/semantic_encoder.hpp"
#include "ambrisa/platform/process.hpp"
#include "ambrisa/tessit/analysis_error.hpp"
#include "ambrisa/tessit/executor.hpp"

namespace ambrisa::tessit {

// The worker's loaded semantic model with its share of the AI resource budget.
class SemanticRuntime {
 public:
  SemanticRuntime(std::shared_ptr<const ml::SemanticEncoder> encoder, ml::AiResourceBudget budget,
                  ml::AiResourceRequest request = ml::kDefaultAiRunRequest);
  virtual ~SemanticRuntime() = default;

  // Blocking: the raw image embedding of a picture file.
  virtual std::expected<std::vector<float>, ml::MlError> embed_image_file(const std::filesystem::path& path) const;

  // The profile its image vectors are stored under, and their dimension count.
  const ml::SemanticProfile& profile() const { return encoder_->profile(); }
  platform::Uuid profile_id() const { return encoder_->profile().descriptor.model_profile_id; }
  const ml::SemanticEncoder& encoder() const { return *encoder_; }
  const ml::AiResourceBudget& budget() const { return budget_; }
  const ml::AiResourceRequest& request() const { return request_; }

 private:
  std::shared_ptr<const ml::SemanticEncoder> encoder_;
  ml::AiResourceBudget budget_;
  ml::AiResourceRequest request_;
};

// Embeds the job's preview (a file of the thumbnail cache under
// `thumbnail_root`) and stores the vector; the job is left running for the
// caller to complete. Failures are the job's failure message.
std::expected<void, AnalysisError> index_semantic_asset(const SemanticRuntime& runtime, const db::Job& job,
                                                        const db::Pool& pool, const std::filesystem::path& thumbnail_root,
                                                        const platform::CancellationToken& signal);

// The executor branch: index_semantic_asset, then the job's completion under its lease.
JobBranch semantic_branch();

}  // namespace ambrisa::tessit
