/*
 * Pairs the members of the curation structs with JSON keys, building each table once and handing
 * out a reference to it. The tables nest: the bundle names its parts, most parts are a
 * FeatureOutput around a payload, and the payload struct has its own table. The key strings are
 * the contract between worker, server and parked records, so changing one breaks data already
 * written, while a C++ member can be renamed freely. Value ranges are not stated here;
 * curation_bundle_refusal checks those.
 */
#pragma once

// The JSON form of the curation result records, as a remote worker posts them
// and the server parks them: one descriptor per record, found by
// argument-dependent lookup beside the records.
#include <string_view>
#include <utility>

#include "ambrisa/json/json.hpp"
#include "ambrisa/ml/curation_signal_bundle.hpp"
#include "ambrisa/ml/face_alignment.hpp"
#include "ambrisa/ml/face_identity.hpp"
#include "ambrisa/ml/model_profile.hpp"

namespace ambrisa::ml {

inline const auto& describe(json::Tag<ModelProfileDescriptor>) {
  using R = ModelProfileDescriptor;
  using json::field;
  // A function-local static is initialised on the first call, even when several threads arrive
  // together, and lives on afterwards, so the returned reference does not dangle.
  static const auto d = json::record<R>("ModelProfileDescriptor", json::lenient,
                                        field("modelProfileId", &R::model_profile_id),
                                        field("capability", &R::capability),
                                        field("profileVersion", &R::profile_version), field("manifest", &R::manifest));
  return d;
}

// One template covers every signal, with a separate static table for each T. All of them carry the
// record name "FeatureOutput", so that name alone does not tell which payload is meant. For a
// visual embedding T is std::vector<float>, and "value" holds the vector itself.
template <class T>
const auto& describe(json::Tag<FeatureOutput<T>>) {
  using R = FeatureOutput<T>;
  using json::field;
  static const auto d = json::record<R>("FeatureOutput", json::lenient, field("profile", &R::profile),
                                        field("value", &R::value), field("evidence", &R::evidence));
  return d;
}

inline const auto& describe(json::Tag<CopyFingerprintOutput>) {
  using R = CopyFingerprintOutput;
  using json::field;
  static const auto d = json::record<R>("CopyFingerprintOutput", json::lenient, field("fingerprint", &R::fingerprint),
                                        field("quality", &R::quality));
  return d;
}

inline const auto& describe(json::Tag<AssetQualitySignals>) {
  using R = AssetQualitySignals;
  using json::field;
  static const auto d = json::record<R>("AssetQualitySignals", json::lenient, field("overallScore", &R::overall_score),
                                        field("sharpnessScore", &R::sharpness_score),
                                        field("exposureScore", &R::exposure_score));
  return d;
}

inline const auto& describe_enum(json::Tag<EvidenceStatus>) {
  // The status is mapped to text instead of its number: comparable is "comparable", not 2. A new
  // enumerator needs its own pair here. The array is static so that the constexpr descriptor built
  // from it may refer to it.
  static constexpr std::pair<EvidenceStatus, std::string_view> items[] = {
      {EvidenceStatus::not_evaluated, "not_evaluated"},
      {EvidenceStatus::incomplete, "incomplete"},
      {EvidenceStatus::comparable, "comparable"}};
  static constexpr auto d = json::enumeration(items);
  return d;
}

inline const auto& describe(json::Tag<AssetFaceSignals>) {
  using R = AssetFaceSignals;
  using json::field;
  static const auto d = json::record<R>("AssetFaceSignals", json::lenient,
                                        field("detectedFaceCount", &R::detected_face_count),
                                        field("evidenceStatus", &R::evidence_status),
                                        field("eyesOpenScore", &R::eyes_open_score),
                                        field("expressionScore", &R::expression_score));
  return d;
}

inline const auto& describe(json::Tag<FaceInstanceDetection>) {
  using R = FaceInstanceDetection;
  using json::field;
  // The box keys drop the members' bounds_ prefix, so bounds_left is "left".
  static const auto d = json::record<R>("FaceInstanceDetection", json::lenient, field("faceIndex", &R::face_index),
                                        field("left", &R::bounds_left), field("top", &R::bounds_top),
                                        field("right", &R::bounds_right), field("bottom", &R::bounds_bottom),
                                        field("landmarkCount", &R::landmark_count));
  return d;
}

inline const auto& describe(json::Tag<FaceIdentityEmbedding>) {
  using R = FaceIdentityEmbedding;
  using json::field;
  // Unlike the other records, the keys here are in snake case, and two differ from their members:
  // source_blob_hash is "source_blob" and embedding is "vector".
  static const auto d = json::record<R>("FaceIdentityEmbedding", json::lenient, field("space_id", &R::space_id),
                                        field("face_instance_id", &R::face_instance_id),
                                        field("identity_profile_id", &R::identity_profile_id),
                                        field("source_blob", &R::source_blob_hash),
                                        field("aligned_input_sha256", &R::aligned_input_sha256),
                                        field("vector", &R::embedding));
  return d;
}

inline const auto& describe(json::Tag<CurationSignalBundle>) {
  using R = CurationSignalBundle;
  using json::field;
  // The faceInstances list stands without a FeatureOutput, so it has no profile or evidence of its
  // own beside it.
  static const auto d = json::record<R>("CurationSignalBundle", json::lenient,
                                        field("copyFingerprint", &R::copy_fingerprint),
                                        field("visualEmbedding", &R::visual_embedding), field("quality", &R::quality),
                                        field("face", &R::face), field("faceInstances", &R::face_instances),
                                        field("faceIdentity", &R::face_identity));
  return d;
}

}  // namespace ambrisa::ml
