#pragma once

// The pet result a remote worker posts, with the pet analysis and the model
// profiles inside it, and the checks a result must pass before it is parked.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ambrisa/json/json.hpp"
#include "ambrisa/ml/curation_signal_json.hpp"
#include "ambrisa/platform/uuid.hpp"

namespace corbrin {

using ambrisa::ml::ModelProfileDescriptor;

enum class PetSpecies { cat, dog };

struct PetDetection {
  std::uint16_t detection_index = 0;
  PetSpecies species = PetSpecies::cat;
  float confidence = 0;
  float left = 0;
  float top = 0;
  float right = 0;
  float bottom = 0;
  std::optional<std::vector<float>> embedding;
};

struct PetAnalysisResult {
  ModelProfileDescriptor detector_profile;
  ModelProfileDescriptor identity_profile;
  std::vector<PetDetection> detections;
};

// POST /tessit/v1/jobs/pet-result
struct WorkerPetResultRequest {
  ambrisa::platform::Uuid worker_id;
  ambrisa::platform::Uuid job_id;
  ambrisa::platform::Uuid asset_id;
  std::string source_blob;
  PetAnalysisResult result;
};

inline const auto& describe_enum(ambrisa::json::Tag<PetSpecies>) {
  static constexpr std::pair<PetSpecies, std::string_view> items[] = {{PetSpecies::cat, "cat"}, {PetSpecies::dog, "dog"}};
  static constexpr auto d = ambrisa::json::enumeration(items);
  return d;
}

inline const auto& describe(ambrisa::json::Tag<PetDetection>) {
  using R = PetDetection;
  using ambrisa::json::field;
  static const auto d = ambrisa::json::record<R>(
      "PetDetection", ambrisa::json::lenient, field("detectionIndex", &R::detection_index),
      field("species", &R::species), field("confidence", &R::confidence), field("left", &R::left),
      field("top", &R::top), field("right", &R::right), field("bottom", &R::bottom), field("embedding", &R::embedding));
  return d;
}

inline const auto& describe(ambrisa::json::Tag<PetAnalysisResult>) {
  using R = PetAnalysisResult;
  using ambrisa::json::field;
  static const auto d = ambrisa::json::record<R>("PetAnalysisResult", ambrisa::json::lenient,
                                                 field("detectorProfile", &R::detector_profile),
                                                 field("identityProfile", &R::identity_profile),
                                                 field("detections", &R::detections));
  return d;
}

inline const auto& describe(ambrisa::json::Tag<WorkerPetResultRequest>) {
  using R = WorkerPetResultRequest;
  using ambrisa::json::field;
  static const auto d = ambrisa::json::record<R>(
      "WorkerPetResultRequest", ambrisa::json::strict, field("workerId", &R::worker_id), field("jobId", &R::job_id),
      field("assetId", &R::asset_id), field("sourceBlob", &R::source_blob), field("result", &R::result));
  return d;
}

inline constexpr const char* kPetDetectionMessage =
    "pet detection requires valid cat/dog bounds, profiles, source Blob, and optional normalized 512D identity embedding";

// The checks of a pet result: profile capabilities, at most 300 detections,
// bounded boxes, unit 512-value embeddings, and detection numbers used once
// (the stored detections are keyed by them).
bool pet_analysis_is_valid(const PetAnalysisResult& result);

}  // namespace corbrin
