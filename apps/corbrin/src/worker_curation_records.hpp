#pragma once

// The curation result a remote worker posts: up to five signals, each in an
// envelope naming the model profile that produced it, and the faces the face
// signal found; and the check a bundle must pass before it is parked.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ambrisa/json/json.hpp"
#include "ambrisa/platform/uuid.hpp"
#include "worker_pet_records.hpp"

namespace corbrin {

// One signal with the profile that produced it and the worker's evidence.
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

enum class FaceEvidenceStatus { not_evaluated, incomplete, comparable };

struct AssetFaceSignals {
  std::uint16_t detected_face_count = 0;
  FaceEvidenceStatus evidence_status = FaceEvidenceStatus::not_evaluated;
  std::optional<float> eyes_open_score;
  std::optional<float> expression_score;
};

struct FaceInstanceDetection {
  std::uint16_t face_index = 0;
  float left = 0;
  float top = 0;
  float right = 0;
  float bottom = 0;
  std::uint16_t landmark_count = 0;
};

struct FaceIdentityEmbedding {
  ambrisa::platform::Uuid space_id;
  std::string face_instance_id;
  ambrisa::platform::Uuid identity_profile_id;
  std::string source_blob;
  std::string aligned_input_sha256;
  std::vector<float> vector;
};

struct CurationSignalBundle {
  std::optional<FeatureOutput<CopyFingerprintOutput>> copy_fingerprint;
  std::optional<FeatureOutput<std::vector<float>>> visual_embedding;
  std::optional<FeatureOutput<AssetQualitySignals>> quality;
  std::optional<FeatureOutput<AssetFaceSignals>> face;
  std::vector<FaceInstanceDetection> face_instances;
  std::optional<FeatureOutput<std::vector<FaceIdentityEmbedding>>> face_identity;
};

// POST /tessit/v1/jobs/curation-result
struct WorkerCurationResultRequest {
  ambrisa::platform::Uuid worker_id;
  ambrisa::platform::Uuid job_id;
  ambrisa::platform::Uuid asset_id;
  std::string source_blob;
  CurationSignalBundle result;
};

template <class T>
const auto& describe(ambrisa::json::Tag<FeatureOutput<T>>) {
  using R = FeatureOutput<T>;
  using ambrisa::json::field;
  static const auto d = ambrisa::json::record<R>("FeatureOutput", ambrisa::json::lenient, field("profile", &R::profile),
                                                 field("value", &R::value), field("evidence", &R::evidence));
  return d;
}

inline const auto& describe(ambrisa::json::Tag<CopyFingerprintOutput>) {
  using R = CopyFingerprintOutput;
  using ambrisa::json::field;
  static const auto d = ambrisa::json::record<R>("CopyFingerprintOutput", ambrisa::json::lenient,
                                                 field("fingerprint", &R::fingerprint), field("quality", &R::quality));
  return d;
}

inline const auto& describe(ambrisa::json::Tag<AssetQualitySignals>) {
  using R = AssetQualitySignals;
  using ambrisa::json::field;
  static const auto d = ambrisa::json::record<R>(
      "AssetQualitySignals", ambrisa::json::lenient, field("overallScore", &R::overall_score),
      field("sharpnessScore", &R::sharpness_score), field("exposureScore", &R::exposure_score));
  return d;
}

inline const auto& describe_enum(ambrisa::json::Tag<FaceEvidenceStatus>) {
  static constexpr std::pair<FaceEvidenceStatus, std::string_view> items[] = {
      {FaceEvidenceStatus::not_evaluated, "not_evaluated"},
      {FaceEvidenceStatus::incomplete, "incomplete"},
      {FaceEvidenceStatus::comparable, "comparable"}};
  static constexpr auto d = ambrisa::json::enumeration(items);
  return d;
}

inline const auto& describe(ambrisa::json::Tag<AssetFaceSignals>) {
  using R = AssetFaceSignals;
  using ambrisa::json::field;
  static const auto d = ambrisa::json::record<R>(
      "AssetFaceSignals", ambrisa::json::lenient, field("detectedFaceCount", &R::detected_face_count),
      field("evidenceStatus", &R::evidence_status), field("eyesOpenScore", &R::eyes_open_score),
      field("expressionScore", &R::expression_score));
  return d;
}

inline const auto& describe(ambrisa::json::Tag<FaceInstanceDetection>) {
  using R = FaceInstanceDetection;
  using ambrisa::json::field;
  static const auto d = ambrisa::json::record<R>(
      "FaceInstanceDetection", ambrisa::json::lenient, field("faceIndex", &R::face_index), field("left", &R::left),
      field("top", &R::top), field("right", &R::right), field("bottom", &R::bottom),
      field("landmarkCount", &R::landmark_count));
  return d;
}

inline const auto& describe(ambrisa::json::Tag<FaceIdentityEmbedding>) {
  using R = FaceIdentityEmbedding;
  using ambrisa::json::field;
  static const auto d = ambrisa::json::record<R>(
      "FaceIdentityEmbedding", ambrisa::json::lenient, field("space_id", &R::space_id),
      field("face_instance_id", &R::face_instance_id), field("identity_profile_id", &R::identity_profile_id),
      field("source_blob", &R::source_blob), field("aligned_input_sha256", &R::aligned_input_sha256),
      field("vector", &R::vector));
  return d;
}

inline const auto& describe(ambrisa::json::Tag<CurationSignalBundle>) {
  using R = CurationSignalBundle;
  using ambrisa::json::field;
  static const auto d = ambrisa::json::record<R>(
      "CurationSignalBundle", ambrisa::json::lenient, field("copyFingerprint", &R::copy_fingerprint),
      field("visualEmbedding", &R::visual_embedding), field("quality", &R::quality), field("face", &R::face),
      field("faceInstances", &R::face_instances), field("faceIdentity", &R::face_identity));
  return d;
}

inline const auto& describe(ambrisa::json::Tag<WorkerCurationResultRequest>) {
  using R = WorkerCurationResultRequest;
  using ambrisa::json::field;
  static const auto d = ambrisa::json::record<R>(
      "WorkerCurationResultRequest", ambrisa::json::strict, field("workerId", &R::worker_id),
      field("jobId", &R::job_id), field("assetId", &R::asset_id), field("sourceBlob", &R::source_blob),
      field("result", &R::result));
  return d;
}

// The check of a bundle before it is stored and again before it is applied:
// each signal's profile capability, version and use once, the value ranges the
// catalog tables repeat, the faces against the face signal and the identities
// against the faces. The refusal is the whole message the worker is told.
std::optional<std::string> curation_bundle_refusal(const CurationSignalBundle& bundle);

// The profile of each signal present, with the capability its member serves,
// in the bundle's order.
struct SignalProfile {
  ambrisa::platform::Uuid id;
  const char* capability;
};
std::vector<SignalProfile> curation_bundle_profiles(const CurationSignalBundle& bundle);

}  // namespace corbrin
