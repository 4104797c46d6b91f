#pragma once

// The last check of a local generation run (LaMa, SD 1.5, SDXL) before its
// candidates go to the generation runner, which stores them in the catalog:
// every candidate belongs to the request that produced it, its patch file
// lies inside the task's managed output folder, and the file's content has
// the hash the candidate claims.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "ambrisa/editing/generation_request.hpp"
#include "ambrisa/ml/error.hpp"
#include "ambrisa/platform/uuid.hpp"

namespace ambrisa::ml {

// One candidate of a run, as the pipeline describes it.
struct LocalGenerationCandidate {
  platform::Uuid candidate_id;        // unique within a run
  std::optional<std::uint64_t> seed;  // the seed it was generated with
  std::filesystem::path patch_path;   // the patch file the pipeline wrote
  std::string patch_blob_hash;        // the blob hash claimed for it (64 lower-case hex)
  std::optional<std::string> mask_blob_hash;
  std::string input_recipe_hash;
  std::string model_profile;
  nlohmann::json metadata;  // generation parameters; must be an object
};

// Nothing when the run's candidates may be kept, or the model failure naming
// the first problem: the request breaks its rules, the run was cancelled,
// the candidate count is outside 1 to the request's count, a path cannot be
// resolved or hashed, or a candidate's provenance or patch path is wrong.
// Blocking: resolves paths and reads every patch file once. `cancelled` is
// the runner's flag, read before the candidates and after the last one.
std::expected<void, MlError> validate_local_generation_output(const editing::ZevirGenerationRequest& request,
                                                              std::span<const LocalGenerationCandidate> candidates,
                                                              const std::filesystem::path& output_folder,
                                                              const std::atomic<bool>& cancelled);

// `metadata` with "seed" set to the seed when there is one and the value is
// an object (an earlier "seed" is replaced); otherwise unchanged.
nlohmann::json insert_seed_parameter(nlohmann::json metadata, std::optional<std::uint64_t> seed);

}  // namespace ambrisa::ml
