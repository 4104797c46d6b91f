#pragma once

// The pet step of an asset's AI re-analysis: the pet runtime is brought up
// from the runtime root on demand (its files verified against their pins)
// and the asset's pet job is queued afresh, so that a failed, paused or
// canceled job of the same key does not stand in for it.

#include <expected>
#include <filesystem>
#include <string>

#include "ambrisa/db/pool.hpp"
#include "ambrisa/ml/pet_runtime.hpp"
#include "ambrisa/ml/semantic_analysis_jobs.hpp"

namespace ambrisa::desktop {

// False (nothing queued) when none of the pet model files is installed;
// "pet runtime is incomplete" when only some are; the runtime's, the
// catalog's or the payload's failure text otherwise. With the runtime: both
// profiles registered in the input's space, then the analyze_pet_asset job
// on the input's preview with queue class "live".
std::expected<bool, std::string> queue_reanalysis_pet_job(const db::Pool& pool,
                                                          const std::filesystem::path& runtime_root,
                                                          const ml::AnalysisJobInput& input,
                                                          const ml::PetModelPins& pins = ml::shipped_pet_model_pins());

}  // namespace ambrisa::desktop
