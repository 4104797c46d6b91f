#pragma once

// A runtime root holding a stand-in pet pack: ONNX Runtime, a detector and an
// identity model made by pet_standin.py, and the receipt pinning both. The
// pins to open it with are its own files' digests.

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "ambrisa/ml/pet_runtime.hpp"

namespace ambrisa::ml::testing {

// One detector query: centre x, centre y, width, height (fractions), COCO
// class id (17 cat, 18 dog) and the class's logit.
struct PetStandinQuery {
  float cx = 0.5F;
  float cy = 0.5F;
  float width = 0.5F;
  float height = 0.5F;
  int coco_class = 17;
  float logit = 2.0F;
};

struct PetStandinRoot {
  std::filesystem::path root;
  PetRuntimePaths paths;
  PetModelPins pins;
};

// Writes the pack under `root` (models/pet-recognition-v1/..., the receipt
// models/pet-recognition-v1.json with profile version `profile_version`, and
// onnxruntime/libonnxruntime.so.1). `identity_values` sets the identity
// model's output length.
std::expected<PetStandinRoot, std::string> make_pet_standin_root(const std::filesystem::path& root,
                                                                 const std::vector<PetStandinQuery>& queries,
                                                                 const std::string& profile_version = "standin-1",
                                                                 int identity_values = 512);

}  // namespace ambrisa::ml::testing
