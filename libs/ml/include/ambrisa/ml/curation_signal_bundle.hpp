#pragma once

// The result of one curation analysis of an asset: each provider fills its
// own parts and leaves the others empty.
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "ambrisa/ml/face_alignment.hpp"
#include "ambrisa/ml/face_identity.hpp"
#include "ambrisa/ml/model_profile.hpp"

namespace ambrisa::ml {

// One signal with the profile that produced it and its evidence.
template <class T>
struct FeatureOutput {
  ModelProfileDescriptor profile;
  T value{};
  nlohmann::json evidence;
};

struct CopyFingerprintOutput {
  std::array<std::uint8_t, 32> fingerprint{};
  std::uint8_t quality = 0;
};

struct AssetQualitySignals {
  float overall_score = 0;
  float sharpness_score = 0;
  float exposure_score = 0;
};

enum class EvidenceStatus : std::uint8_t { not_evaluated = 0, incomplete = 1, comparable = 2 };

[[nodiscard]] const char* evidence_status_text(EvidenceStatus status);

struct AssetFaceSignals {
  std::uint16_t detected_face_count = 0;
  EvidenceStatus evidence_status = EvidenceStatus::not_evaluated;
  std::optional<float> eyes_open_score;
  std::optional<float> expression_score;
};

struct CurationSignalBundle {
  std::optional<FeatureOutput<CopyFingerprintOutput>> copy_fingerprint;
  std::optional<FeatureOutput<std::vector<float>>> visual_embedding;
  std::optional<FeatureOutput<AssetQualitySignals>> quality;
  std::optional<FeatureOutput<AssetFaceSignals>> face;
  std::vector<FaceInstanceDetection> face_instances;
  std::optional<FeatureOutput<std::vector<FaceIdentityEmbedding>>> face_identity;
};

}  // namespace ambrisa::ml
